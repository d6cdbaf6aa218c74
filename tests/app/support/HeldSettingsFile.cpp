#include "tests/app/support/HeldSettingsFile.h"

#include <gtest/gtest.h>

namespace vuvo::testing {

HeldSettingsFile::HeldSettingsFile(const QString& settingsPath)
    : m_lock(settingsPath + QStringLiteral(".lock")) {
    EXPECT_TRUE(m_lock.tryLock(0)) << "the settings file's lock is taken already";
}

HeldSettingsFile::~HeldSettingsFile() {
    if (m_releaser.joinable()) {
        m_releaser.join();
    }
    release();
}

void HeldSettingsFile::release() {
    if (m_lock.isLocked()) {
        m_lock.unlock();
    }
}

void HeldSettingsFile::releaseAfter(std::chrono::milliseconds delay) {
    m_releaser = std::thread([this, delay] {
        std::this_thread::sleep_for(delay);
        m_lock.unlock();
    });
}

} // namespace vuvo::testing
