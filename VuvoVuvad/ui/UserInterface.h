#pragma once

#include <QObject>

namespace vuvo {

class AppModel;
class StatusArea;
class WindowDirector;

// Everything a person sees of the agent on a desktop, over one app model: built in the running
// copy when there is a display, never in the headless agent or the command line.
//
// A main-thread object; it outlives none of what it shows (the model outlives it).
class UserInterface final : public QObject {
    Q_OBJECT

public:
    explicit UserInterface(AppModel& model, QObject* parent = nullptr);
    ~UserInterface() override;

    WindowDirector& windows() { return *m_windows; }
    StatusArea& statusArea() { return *m_statusArea; }

    // Another copy of the agent was started: the person wants to see this one.
    void bringForward();

private:
    // The settings, activity and version-history windows.
    void defineWindows(AppModel& model);

    WindowDirector* m_windows;
    StatusArea* m_statusArea;
};

} // namespace vuvo
