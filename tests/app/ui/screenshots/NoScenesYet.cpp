#include "tests/app/ui/screenshots/Scene.h"

// The parts of the interface that have no scenes of their own yet.
namespace vuvo::screenshots {

std::vector<Scene> panelScenes() {
    return {};
}

} // namespace vuvo::screenshots
