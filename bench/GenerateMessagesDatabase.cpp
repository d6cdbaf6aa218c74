// vuvo-generate-messages: writes a large, fake but realistic Messages database for the
// benchmarks and for trying vuvo-collect on a history of real size.

#include "bench/MessagesDatabaseGenerator.h"
#include "tests/support/IPhoneBackupWriter.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view usageText =
    "usage: vuvo-generate-messages --out PATH | --backup DIR [--messages N] [--chats K]"
    " [--seed S] [--end-unix SECONDS]\n"
    "                              [--devices N] [--device-name NAME] [--encrypted]"
    " [--status finished|missing|unfinished]\n"
    "  --out PATH          the database file to write\n"
    "  --backup DIR        write it as an iPhone backup instead: Manifest.db, Manifest.plist,\n"
    "                      Info.plist, Status.plist and the database under its hashed name\n"
    "  --messages N        message rows to write (default 1000000)\n"
    "  --chats K           conversations, about 10 % of them groups (default 3000)\n"
    "  --seed S            the same seed gives the same file (default 1)\n"
    "  --end-unix SECONDS  date of the newest message (default: today 00:00 UTC)\n"
    "  --devices N         with --backup: DIR holds N backups, one folder per device\n"
    "  --device-name NAME  with --backup: the device's name (default \"Test iPhone\")\n"
    "  --encrypted         with --backup: Manifest.plist says the backup is encrypted\n"
    "  --status S          with --backup: missing (no Status.plist) or unfinished leaves\n"
    "                      the backup as one still being written\n";

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

void printSummary(const std::string& path,
                  const tern::bench::MessagesDatabaseGenerator::Summary& summary) {
    std::printf(
        "wrote %s: %lld messages (%lld body-only, %lld reactions, %lld group events,"
        " %lld in two conversations), %lld conversations (%lld groups), %lld handles,"
        " %lld chat_message_join rows\n",
        path.c_str(), static_cast<long long>(summary.messages),
        static_cast<long long>(summary.bodyOnlyMessages), static_cast<long long>(summary.reactions),
        static_cast<long long>(summary.groupEvents),
        static_cast<long long>(summary.messagesInTwoChats), static_cast<long long>(summary.chats),
        static_cast<long long>(summary.groupChats), static_cast<long long>(summary.handles),
        static_cast<long long>(summary.chatMessageJoins));
    std::printf("%.2f s, %.1f MiB (%ju bytes)\n", summary.seconds,
                static_cast<double>(summary.fileBytes) / (1024.0 * 1024.0), summary.fileBytes);
}

} // namespace

int main(int argc, char** argv) {
    using Generator = tern::bench::MessagesDatabaseGenerator;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    Generator::Options options;
    std::optional<Generator::BackupOptions> backup;
    const auto backupOptions = [&backup]() -> Generator::BackupOptions& {
        if (!backup) {
            backup.emplace();
        }
        return *backup;
    };
    bool haveOut = false;
    bool haveBackup = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        if (name == "--help" || name == "-h") {
            std::cout << usageText;
            return 0;
        }
        if (name == "--encrypted") {
            backupOptions().encrypted = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            std::cerr << "vuvo-generate-messages: " << name << " needs a value.\n" << usageText;
            return 2;
        }
        const std::string_view value = arguments[++i];
        bool ok = true;
        if (name == "--out") {
            options.path = std::string(value);
            haveOut = true;
        } else if (name == "--messages") {
            ok = parseNumber(value, options.messages) && options.messages >= 0;
        } else if (name == "--chats") {
            ok = parseNumber(value, options.chats) && options.chats >= 1;
        } else if (name == "--seed") {
            ok = parseNumber(value, options.seed);
        } else if (name == "--backup") {
            backupOptions().folder = std::string(value);
            haveBackup = true;
        } else if (name == "--devices") {
            ok = parseNumber(value, backupOptions().devices) && backup->devices >= 1;
        } else if (name == "--device-name") {
            backupOptions().deviceName = std::string(value);
            ok = !value.empty();
        } else if (name == "--status") {
            using Status = Generator::BackupOptions::Status;
            if (value == "finished") {
                backupOptions().status = Status::finished;
            } else if (value == "missing") {
                backupOptions().status = Status::missing;
            } else if (value == "unfinished") {
                backupOptions().status = Status::unfinished;
            } else {
                ok = false;
            }
        } else if (name == "--end-unix") {
            std::int64_t end = 0;
            ok = parseNumber(value, end);
            options.endUnixSeconds = end;
        } else {
            std::cerr << "vuvo-generate-messages: unknown option " << name << ".\n" << usageText;
            return 2;
        }
        if (!ok) {
            std::cerr << "vuvo-generate-messages: " << name << " does not take \"" << value
                      << "\".\n";
            return 2;
        }
    }
    if (haveOut == haveBackup) {
        std::cerr << "vuvo-generate-messages: one of --out and --backup is required.\n"
                  << usageText;
        return 2;
    }
    if (backup && !haveBackup) {
        std::cerr << "vuvo-generate-messages: --devices, --device-name, --encrypted and --status "
                     "go with --backup.\n";
        return 2;
    }

    try {
        if (backup) {
            for (const auto& [folder, summary] : Generator::generateBackup(options, *backup)) {
                printSummary(tern::testing::IPhoneBackupWriter::messagesPath(folder).string(),
                             summary);
                std::printf("backup %s\n", folder.c_str());
            }
        } else {
            printSummary(options.path.string(), Generator::generate(options));
        }
    } catch (const std::exception& error) {
        std::cerr << "vuvo-generate-messages: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
