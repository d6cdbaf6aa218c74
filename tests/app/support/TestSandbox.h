#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <filesystem>

namespace vuvo::testing {

// Points the home and XDG folders of this process into a temporary directory and turns on
// QStandardPaths' test mode, so that nothing a test does can touch the real user's files. Made
// before the QCoreApplication; the folders are removed when it goes away.
class TestSandbox {
public:
    struct Folders {
        // Also XDG_RUNTIME_DIR (mode 0700), where local sockets live.
        bool runtime = false;
    };

    TestSandbox();
    explicit TestSandbox(Folders folders);

    TestSandbox(const TestSandbox&) = delete;
    TestSandbox& operator=(const TestSandbox&) = delete;

    const std::filesystem::path& root() const noexcept { return m_root.path(); }

private:
    void point(const char* variable, const char* child) const;

    tern::testing::TemporaryDirectory m_root;
};

} // namespace vuvo::testing
