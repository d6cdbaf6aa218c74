#include "VuvoVuvad/update/UpdateFeed.h"

#include "VuvoVuvad/update/UpdateError.h"

#include <nlohmann/json.hpp>

#include <QStringList>

namespace vuvo {
namespace {

using nlohmann::json;

// Thrown from inside the parser when the document nests too deeply, before it is built.
struct TooDeep {};

[[noreturn]] void refuse(const char* sentence) {
    throw FeedError(sentence);
}

const json& member(const json& object, const char* name, const char* sentence) {
    const auto it = object.find(name);
    if (it == object.end()) {
        refuse(sentence);
    }
    return *it;
}

QString text(const json& value, const char* sentence, qsizetype maximum) {
    if (!value.is_string()) {
        refuse(sentence);
    }
    const auto& raw = value.get_ref<const std::string&>();
    const QString result = QString::fromStdString(raw);
    if (result.size() > maximum) {
        refuse(sentence);
    }
    return result;
}

QDateTime isoDate(const QString& value, const char* sentence) {
    const QDateTime date = QDateTime::fromString(value, Qt::ISODate);
    if (!date.isValid()) {
        refuse(sentence);
    }
    return date;
}

UpdateFeed::Package readPackage(const json& value) {
    if (!value.is_object()) {
        refuse("The update feed has a package that is not an object.");
    }
    UpdateFeed::Package package;
    const QString url =
        text(member(value, "url", "The update feed has a package without an address."),
             "The update feed has a package address that is not text.", 2048);
    // Compared as written: only HTTPS, never file:, http: or another scheme.
    package.url = QUrl(url, QUrl::StrictMode);
    if (!url.startsWith(QStringLiteral("https://")) || !package.url.isValid() ||
        package.url.host().isEmpty()) {
        refuse("The update feed names a package address that is not HTTPS.");
    }
    const json& size = member(value, "size", "The update feed has a package without a size.");
    if (!size.is_number_integer() || size.get<std::int64_t>() <= 0 ||
        size.get<std::int64_t>() > UpdateFeed::maximumPackageBytes) {
        refuse("The update feed has a package size that is not a positive whole number of at "
               "most 1 GiB.");
    }
    package.size = size.get<std::int64_t>();
    const QString digest =
        text(member(value, "sha256", "The update feed has a package without a SHA-256 digest."),
             "The update feed has a SHA-256 digest that is not 64 hexadecimal digits.", 64);
    package.sha256 = QByteArray::fromHex(digest.toLatin1());
    if (digest.size() != 64 || package.sha256.size() != 32 ||
        package.sha256.toHex() != digest.toLower().toLatin1()) {
        refuse("The update feed has a SHA-256 digest that is not 64 hexadecimal digits.");
    }
    package.signature =
        text(member(value, "signature", "The update feed has a package without a signature."),
             "The update feed has a package signature that is not text.", 4096)
            .toUtf8();
    return package;
}

UpdateFeed::Release readRelease(const json& value) {
    if (!value.is_object()) {
        refuse("The update feed has a release that is not an object.");
    }
    const QString version =
        text(member(value, "version", "The update feed has a release without a version."),
             "The update feed has a release version that is not text.", 64);
    const json& build =
        member(value, "build", "The update feed has a release without a build number.");
    if (!build.is_number_integer() || build.get<std::int64_t>() < 0) {
        refuse("The update feed has a build number that is not a whole number of at least 0.");
    }
    const auto parsed = SoftwareVersion::parse(version, build.get<std::int64_t>());
    if (!parsed) {
        refuse("The update feed has a release version that is not a version number.");
    }
    UpdateFeed::Release release{*parsed, {}, {}, std::nullopt, {}};

    const QString published = text(
        member(value, "published", "The update feed has a release without a publication date."),
        "The update feed has a publication date that is not an ISO 8601 date.", 64);
    release.published = isoDate(published, "The update feed has a publication date that is "
                                           "not an ISO 8601 date.");
    release.notes = text(member(value, "notes", "The update feed has a release without notes."),
                         "The update feed has release notes that are not text of at most 64 KiB.",
                         UpdateFeed::maximumNotesCharacters);

    if (const auto system = value.find("minimumSystem"); system != value.end()) {
        if (!system->is_object()) {
            refuse("The update feed has a minimum system that is not an object.");
        }
        if (const auto glibc = system->find("glibc"); glibc != system->end()) {
            release.minimumGlibc = SoftwareVersion::parse(text(
                *glibc, "The update feed has a minimum C library version that is not text.", 64));
            if (!release.minimumGlibc) {
                refuse("The update feed has a minimum C library version that is not a version "
                       "number.");
            }
        }
    }

    const json& packages =
        member(value, "packages", "The update feed has a release without packages.");
    if (!packages.is_object()) {
        refuse("The update feed has release packages that are not an object.");
    }
    for (const char* format : {"deb", "tar.gz"}) {
        if (const auto it = packages.find(format); it != packages.end()) {
            release.packages.emplace(QString::fromLatin1(format), readPackage(*it));
        }
    }
    return release;
}

} // namespace

UpdateFeed UpdateFeed::parse(QByteArrayView bytes) {
    if (bytes.size() > maximumBytes) {
        refuse("The update feed is larger than 1 MiB.");
    }
    json document;
    try {
        const json::parser_callback_t depthLimit = [](int depth, json::parse_event_t event, json&) {
            if (depth > maximumDepth && (event == json::parse_event_t::object_start ||
                                         event == json::parse_event_t::array_start)) {
                throw TooDeep{};
            }
            return true;
        };
        document = json::parse(bytes.begin(), bytes.end(), depthLimit);
    } catch (const TooDeep&) {
        refuse("The update feed nests deeper than a feed does.");
    } catch (const json::exception&) {
        refuse("The update feed is not JSON.");
    }
    if (!document.is_object()) {
        refuse("The update feed is not a JSON object.");
    }
    const json& format = member(document, "format", "The update feed does not say its format.");
    if (!format.is_number_integer() || format.get<std::int64_t>() != 1) {
        refuse("The update feed is in a format this version does not read.");
    }
    const json& releases = member(document, "releases", "The update feed lists no releases.");
    if (!releases.is_array()) {
        refuse("The update feed's releases are not a list.");
    }
    if (releases.size() > maximumReleases) {
        refuse("The update feed lists more releases than a feed does.");
    }
    UpdateFeed feed;
    if (const auto published = document.find("published"); published != document.end()) {
        const char* const sentence =
            "The update feed's own publication date is not an ISO 8601 date.";
        feed.m_published = isoDate(text(*published, sentence, 64), sentence);
    }
    for (const json& release : releases) {
        feed.m_releases.push_back(readRelease(release));
    }
    return feed;
}

std::optional<UpdateFeed::Release>
UpdateFeed::bestUpdate(const SoftwareVersion& current, const SoftwareVersion& glibc,
                       const QString& format, const std::optional<SoftwareVersion>& skipped) const {
    std::optional<Release> best;
    for (const Release& release : m_releases) {
        if (!(current < release.version) || !release.packages.contains(format)) {
            continue;
        }
        if (release.minimumGlibc && glibc < *release.minimumGlibc) {
            continue;
        }
        if (skipped && *skipped == release.version) {
            continue;
        }
        if (!best || best->version < release.version) {
            best = release;
        }
    }
    return best;
}

} // namespace vuvo
