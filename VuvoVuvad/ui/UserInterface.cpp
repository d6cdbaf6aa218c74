#include "VuvoVuvad/ui/UserInterface.h"

#include "VuvoVuvad/app/AppModel.h"
#include "VuvoVuvad/ui/WindowDirector.h"

namespace vuvo {

UserInterface::UserInterface(AppModel& /*model*/, QObject* parent)
    : QObject(parent)
    , m_windows(new WindowDirector(this)) {}

UserInterface::~UserInterface() = default;

void UserInterface::bringForward() {}

} // namespace vuvo
