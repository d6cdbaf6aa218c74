#pragma once

#include <QLockFile>
#include <QString>
#include <chrono>
#include <thread>

namespace vuvo::testing {

// Keeps a settings file from being written, as a disk that does not keep up would: it holds the
// lock file that QSettings takes around every write of the file ("<file>.lock"). QSettings waits
// for the lock, however long it is held, and writes once it is released; whatever waits for that
// write waits as long.
class HeldSettingsFile {
public:
    // Holds the lock at once.
    explicit HeldSettingsFile(const QString& settingsPath);
    // Releases it, if that has not happened yet.
    ~HeldSettingsFile();

    HeldSettingsFile(const HeldSettingsFile&) = delete;
    HeldSettingsFile& operator=(const HeldSettingsFile&) = delete;

    bool isHeld() const { return m_lock.isLocked(); }
    void release();
    // Releases it from a thread of its own after `delay`, while this thread may be blocked.
    void releaseAfter(std::chrono::milliseconds delay);

private:
    QLockFile m_lock;
    std::thread m_releaser;
};

} // namespace vuvo::testing
