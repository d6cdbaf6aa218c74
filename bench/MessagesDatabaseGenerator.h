#pragma once

#include "core/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <optional>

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

    // Replaces any file at options.path. Throws GenerationError, or FileSystemError when the old
    // file cannot be removed.
    static Summary generate(const Options& options);
};

} // namespace tern::bench
