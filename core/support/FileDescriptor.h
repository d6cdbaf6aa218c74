#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace tern {

// Owns one open file descriptor and closes it when it goes away, so that every early return and
// exception between open() and the end of a read leaves nothing open.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) noexcept
        : m_descriptor(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }

    // The descriptor, or a negative value when the open it came from failed.
    int get() const noexcept { return m_descriptor; }

    // Closes now and returns 0, or the errno value of a failed close: on some file systems that
    // is where a failed write shows. Linux releases the descriptor even when close is
    // interrupted, so EINTR is not a failure.
    int close() noexcept {
        const int descriptor = std::exchange(m_descriptor, -1);
        if (descriptor >= 0 && ::close(descriptor) != 0 && errno != EINTR) {
            return errno;
        }
        return 0;
    }

private:
    int m_descriptor;
};

} // namespace tern
