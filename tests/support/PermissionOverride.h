#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tern::testing {

// Root reads and searches through any permission bits, and CI runs the tests as root. On Linux
// capabilities belong to a thread, so a test can give up, on one thread, the two that allow it
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH); permission bits then mean for root what they mean for
// anyone else, while the rest of the test process keeps its rights.

// Drops them for the calling thread. False when the kernel refuses.
bool dropPermissionOverrideForThisThread();

// Runs `body` on a thread of its own without them and rethrows whatever `body` threw; throws
// std::system_error when they cannot be dropped.
void runWithoutPermissionOverride(const std::function<void()>& body);

// Why permission bits cannot be trusted to keep a reader out here, found by trying to open a file
// with no bits set in `folder` without the override; nothing when they are enforced. Tests of
// unreadable files skip with this reason.
std::optional<std::string> permissionBitsUnenforced(const std::filesystem::path& folder);

} // namespace tern::testing
