#pragma once

#include "devserver/MinisignKey.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vuvo::devserver {

// The update feed of the reference backend, under /updates/: the feed (feed.json), its detached
// minisign signature (feed.json.minisig) and the packages (packages/<version>/<file>), all signed
// with a test key made at start. Faults make it serve what a compromised or broken server would.
// Thread-safe.
class UpdateFeedServer {
public:
    struct Release {
        std::string version;
        std::int64_t build = 1;
        std::string published = "2026-12-01T10:00:00Z";
        std::string notes = "Fixes and improvements.";
        // {"glibc": ...} when set.
        std::optional<std::string> minimumGlibc;
        // By format ("deb", "tar.gz"): the package's bytes.
        std::map<std::string, std::string> packages;
    };

    struct Faults {
        // Served instead of the feed built from the releases, and signed like it.
        std::optional<std::string> rawFeed;
        // The feed's bytes change after they were signed.
        bool tamperedFeed = false;
        // The feed, or the packages, signed with another key than the one published.
        bool feedSignedByOtherKey = false;
        bool packagesSignedByOtherKey = false;
        // The package bytes served differ from those signed and announced (same length).
        bool tamperedPackages = false;
        // The size announced is the real one plus this (negative: the package is bigger than
        // announced).
        std::int64_t announcedSizeOffset = 0;
        // Every package address is this instead of the server's own.
        std::optional<std::string> packageURL;
        // The feed answers with a redirect here (say, the same feed over plain HTTP).
        std::optional<std::string> feedRedirect;
        // The signatures in the legacy mode (the file's bytes signed, not their digest).
        bool legacySignatures = false;
        // An older copy of the feed, validly signed, as a mirror that kept it would serve it: the
        // newest release left out and the feed dated a week before its own date (undated when
        // the feed has none).
        bool replayedFeed = false;
    };

    // The feed's own publication date as served by default.
    static constexpr const char* defaultPublished = "2026-12-01T12:00:00Z";

    UpdateFeedServer() = default;

    void setReleases(std::vector<Release> releases);
    void setFaults(Faults faults);
    // The feed's own publication date (ISO 8601, "Z"); none: written without one, as feeds were
    // before they carried it.
    void setPublished(std::optional<std::string> published);
    // No releases, no faults, the default date.
    void reset();
    // Serves the regular files of this folder under /updates/ as they are (a release signed by
    // hand), instead of the releases set here.
    void setDirectory(std::string directory);

    // SUPublicEDKey for a build that trusts this server.
    std::string publicKeyBase64() const { return m_key.publicKeyBase64(); }
    std::string publicKeyFile() const { return m_key.publicKeyFile(); }
    // Signs with the published key, the way the server signs its feed and packages.
    std::string sign(std::string_view message) const;

    static std::string feedPath() { return "/updates/feed.json"; }
    // The file name of a package: vuvovuvad-<version>-linux-x86_64.tar.gz or
    // vuvovuvad_<version>_amd64.deb.
    static std::string packageFileName(const std::string& version, const std::string& format);
    static std::string packagePath(const std::string& version, const std::string& format);

    struct Answer {
        int status = 404;
        std::string contentType = "text/plain";
        std::string body;
        std::optional<std::string> location;
    };
    // The answer to GET `path` on the server at `baseURL` ("https://127.0.0.1:PORT").
    Answer answer(const std::string& path, const std::string& baseURL) const;

private:
    std::string feed(const std::string& baseURL) const;

    MinisignKey m_key;
    MinisignKey m_otherKey;
    mutable std::mutex m_mutex;
    std::vector<Release> m_releases;
    std::optional<std::string> m_published = defaultPublished;
    Faults m_faults;
    std::string m_directory;
};

} // namespace vuvo::devserver
