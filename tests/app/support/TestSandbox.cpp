#include "tests/app/support/TestSandbox.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <sys/stat.h>

namespace vuvo::testing {

TestSandbox::TestSandbox()
    : TestSandbox(Folders{}) {}

TestSandbox::TestSandbox(Folders folders) {
    point("HOME", "home");
    point("XDG_CONFIG_HOME", "config");
    point("XDG_STATE_HOME", "state");
    point("XDG_CACHE_HOME", "cache");
    point("XDG_DATA_HOME", "data");
    if (folders.runtime) {
        point("XDG_RUNTIME_DIR", "runtime");
        // Qt refuses a runtime directory that others may enter.
        ::chmod((m_root / "runtime").c_str(), 0700);
    }
    QStandardPaths::setTestModeEnabled(true);
}

void TestSandbox::point(const char* variable, const char* child) const {
    const std::filesystem::path path = m_root / child;
    std::filesystem::create_directories(path);
    qputenv(variable, QFile::encodeName(QString::fromStdString(path.string())));
}

} // namespace vuvo::testing
