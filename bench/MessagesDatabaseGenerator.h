#pragma once

#include "core/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tern::bench {

// Writes a large, realistic Messages database for benchmarks: the real table and index shapes,
// one-to-one and group conversations, handles in every form Messages stores them, plain and
// archived message text, reactions, group events and messages that sit in two conversations.
// Every name, number and address is fake. The same options always give the same content.
class MessagesDatabaseGenerator {
public:
    struct Options {
        std::filesystem::path path;
        std::int64_t messages = 1'000'000;
        std::int64_t chats = 3'000;
        std::uint64_t seed = 1;
        // The last message's date, in seconds since 1970. Absent: the start of the current UTC
        // day, so a run on the same day gives the same file.
        std::optional<std::int64_t> endUnixSeconds;
    };

    struct Summary {
        std::int64_t messages = 0;
        std::int64_t chats = 0;
        std::int64_t groupChats = 0;
        std::int64_t handles = 0;
        std::int64_t chatMessageJoins = 0;
        std::int64_t messagesInTwoChats = 0;
        std::int64_t bodyOnlyMessages = 0;
        std::int64_t reactions = 0;
        std::int64_t groupEvents = 0;
        std::uintmax_t fileBytes = 0;
        double seconds = 0;
    };

    // A generation step failed; the description names the step and SQLite's message.
    class GenerationError : public Error {
    public:
        using Error::Error;
    };

    // How to lay the database out as an iPhone backup (the way `idevicebackup2 backup` does).
    struct BackupOptions {
        std::filesystem::path folder;
        // 1: `folder` is the backup, named after the device. More: `folder` holds one backup per
        // device, each in a folder named after a fake UDID, each with its own history (the seed
        // plus the device's index).
        int devices = 1;
        // Devices after the first get " 2", " 3", ... appended.
        std::string deviceName = "Test iPhone";
        // Manifest.plist says the backup is encrypted (the files stay readable).
        bool encrypted = false;
        enum class Status { finished, missing, unfinished };
        // missing: no Status.plist yet; unfinished: Status.plist says the backup is being written.
        Status status = Status::finished;
    };

    // Replaces any file at options.path. Throws GenerationError, or FileSystemError when the old
    // file cannot be removed.
    static Summary generate(const Options& options);

    // Writes the database straight to its hashed place inside each device's backup (options.path
    // is not used) and the backup's file list and property lists around it. Returns the summary
    // of each device's database and the backup folders, in order. Throws like generate, or
    // std::runtime_error when the backup cannot be written.
    static std::vector<std::pair<std::filesystem::path, Summary>>
    generateBackup(const Options& options, const BackupOptions& backup);
};

} // namespace tern::bench
