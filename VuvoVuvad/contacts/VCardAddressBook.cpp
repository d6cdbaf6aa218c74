#include "VuvoVuvad/contacts/VCardAddressBook.h"

#include "VuvoVuvad/contacts/AddressBookError.h"
#include "VuvoVuvad/contacts/VCardParser.h"
#include "core/support/Defaults.h"

#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vuvo {

namespace fs = std::filesystem;

namespace {

std::string reason(const std::error_code& error) {
    return error.message() + ".";
}

std::string reason(int errorNumber) {
    return reason(std::error_code(errorNumber, std::generic_category()));
}

bool hasCardExtension(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return extension == ".vcf" || extension == ".vcard";
}

// The paths of the card files under `folder`. Descriptions never name what lies below the root:
// export tools name files and folders after the people in them.
class CardFiles {
public:
    explicit CardFiles(fs::path root)
        : m_root(std::move(root)) {}

    std::vector<fs::path> collect() {
        walk(m_root);
        std::sort(m_files.begin(), m_files.end());
        return std::move(m_files);
    }

    [[noreturn]] void fail(const std::string& what, const std::string& cause) const {
        throw AddressBookError("Could not read " + what + m_root.string() + ": " + cause);
    }

private:
    void walk(const fs::path& folder) {
        const bool isRoot = folder == m_root;
        const auto failHere = [&](const std::error_code& error) {
            fail(isRoot ? "the address book folder " : "a folder inside the address book folder ",
                 reason(error));
        };
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error) {
            failHere(error);
        }
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            if (error) {
                failHere(error);
            }
            const fs::directory_entry& entry = *entries;
            std::error_code ignored;
            if (entry.is_directory(ignored)) {
                // Hidden folders (.git, .Trash) hold no contacts; links could form a cycle.
                const std::string name = entry.path().filename().string();
                if (!name.starts_with('.') && !entry.is_symlink(ignored)) {
                    walk(entry.path());
                }
            } else if (hasCardExtension(entry.path())) {
                m_files.push_back(entry.path());
            }
        }
        if (error) {
            failHere(error);
        }
    }

    fs::path m_root;
    std::vector<fs::path> m_files;
};

// The bytes of one file; nothing when it went away since the folder was listed (a sync tool at
// work), which is no error.
std::optional<std::string> readFile(const fs::path& path, const CardFiles& files) {
    const auto fail = [&](int errorNumber) {
        files.fail("a card file in the address book folder ", reason(errorNumber));
    };
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(errno);
    }
    std::string contents;
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && info.st_size > 0) {
        contents.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int readError = errno;
            ::close(descriptor);
            fail(readError);
        }
        if (count == 0) {
            break;
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return contents;
}

} // namespace

VCardAddressBook::VCardAddressBook(tern::Defaults& settings,
                                   ContactsAuthorization::ConsentHook consentHook)
    : m_settings(settings)
    , m_authorization(settings, std::move(consentHook)) {}

void VCardAddressBook::setConsentHook(ContactsAuthorization::ConsentHook hook) {
    m_authorization.setConsentHook(std::move(hook));
}

fs::path VCardAddressBook::defaultDirectory() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return fs::path(data.toStdString()) / "vuvovuvad" / "contacts";
}

fs::path VCardAddressBook::directory() const {
    const std::optional<std::string> configured = m_settings.string(directoryKey);
    if (!configured || configured->empty()) {
        return defaultDirectory();
    }
    const fs::path home = QDir::homePath().toStdString();
    if (*configured == "~") {
        return home;
    }
    if (configured->starts_with("~/")) {
        return home / configured->substr(2);
    }
    const fs::path path = *configured;
    return path.is_absolute() ? path : home / path;
}

AddressBook::Status VCardAddressBook::authorizationStatus() const {
    return m_authorization.status();
}

QCoro::Task<bool> VCardAddressBook::requestAccess() {
    co_return co_await m_authorization.request();
}

AddressBook::Enumeration VCardAddressBook::enumeration(Properties properties) const {
    return [folder = directory(), properties](const ContactVisitor& visit) {
        return enumerate(folder, properties, visit);
    };
}

std::int64_t VCardAddressBook::enumerate(const fs::path& folder, Properties properties,
                                         const ContactVisitor& visit) {
    CardFiles cardFiles(folder);
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        return 0; // nothing synced or exported yet: an empty address book
    }
    if (error) {
        cardFiles.fail("the address book folder ", reason(error));
    }
    std::vector<fs::path> files;
    if (status.type() == fs::file_type::directory) {
        files = cardFiles.collect();
    } else if (status.type() == fs::file_type::regular) {
        files.push_back(folder); // one export file named in the settings
    } else {
        cardFiles.fail("the address book folder ", "It is neither a folder nor a file.");
    }
    std::int64_t malformed = 0;
    for (const fs::path& file : files) {
        if (const std::optional<std::string> contents = readFile(file, cardFiles)) {
            malformed += VCardParser::parse(*contents, properties, visit).malformed;
        }
    }
    return malformed;
}

} // namespace vuvo
