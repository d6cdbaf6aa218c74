#include "tests/support/PermissionOverride.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tern::testing {

bool dropPermissionOverrideForThisThread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        auto& set = data[CAP_TO_INDEX(capability)];
        set.effective &= ~CAP_TO_MASK(capability);
        set.permitted &= ~CAP_TO_MASK(capability);
        set.inheritable &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

void runWithoutPermissionOverride(const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            if (!dropPermissionOverrideForThisThread()) {
                throw std::system_error(errno, std::generic_category(), "capset");
            }
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::optional<std::string> permissionBitsUnenforced(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / "permission-probe";
    std::ofstream(probe) << 'x';
    std::filesystem::permissions(probe, std::filesystem::perms::none);
    bool opened = true;
    std::optional<std::string> reason;
    try {
        runWithoutPermissionOverride([&] {
            const int descriptor = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
            opened = descriptor >= 0;
            if (opened) {
                ::close(descriptor);
            }
        });
    } catch (const std::exception& error) {
        reason = std::string("Cannot give up the permission override: ") + error.what();
    }
    std::filesystem::remove(probe);
    if (!reason && opened) {
        reason = "Permission bits are not enforced here, even without CAP_DAC_OVERRIDE and "
                 "CAP_DAC_READ_SEARCH.";
    }
    return reason;
}

} // namespace tern::testing
