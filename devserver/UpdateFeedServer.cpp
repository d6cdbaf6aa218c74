#include "devserver/UpdateFeedServer.h"

#include "core/support/ISO8601.h"
#include "devserver/Crypto.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

namespace vuvo::devserver {

using nlohmann::json;

namespace {

// Seven days earlier; the text unchanged when it is not an ISO 8601 date.
std::string weekBefore(const std::string& date) {
    const auto parsed = tern::ISO8601::parse(date);
    return parsed ? tern::ISO8601::format(*parsed - std::chrono::days(7)) : date;
}

} // namespace

void UpdateFeedServer::setReleases(std::vector<Release> releases) {
    std::lock_guard lock(m_mutex);
    m_releases = std::move(releases);
}

void UpdateFeedServer::setFaults(Faults faults) {
    std::lock_guard lock(m_mutex);
    m_faults = std::move(faults);
}

void UpdateFeedServer::setDirectory(std::string directory) {
    std::lock_guard lock(m_mutex);
    m_directory = std::move(directory);
}

void UpdateFeedServer::setPublished(std::optional<std::string> published) {
    std::lock_guard lock(m_mutex);
    m_published = std::move(published);
}

void UpdateFeedServer::reset() {
    std::lock_guard lock(m_mutex);
    m_releases.clear();
    m_published = defaultPublished;
    m_faults = Faults{};
}

std::string UpdateFeedServer::sign(std::string_view message) const {
    return m_key.sign(message, "file:signed by the reference backend");
}

std::string UpdateFeedServer::packageFileName(const std::string& version,
                                              const std::string& format) {
    if (format == "deb") {
        return "vuvovuvad_" + version + "_amd64.deb";
    }
    return "vuvovuvad-" + version + "-linux-x86_64.tar.gz";
}

std::string UpdateFeedServer::packagePath(const std::string& version, const std::string& format) {
    return "/updates/packages/" + version + "/" + packageFileName(version, format);
}

std::string UpdateFeedServer::feed(const std::string& baseURL) const {
    const MinisignKey::Mode mode =
        m_faults.legacySignatures ? MinisignKey::Mode::legacy : MinisignKey::Mode::prehashed;
    json releases = json::array();
    // A replayed copy is from before the newest release was added.
    const std::size_t first = m_faults.replayedFeed && !m_releases.empty() ? 1 : 0;
    for (const Release& release : std::span(m_releases).subspan(first)) {
        json packages = json::object();
        for (const auto& [format, bytes] : release.packages) {
            const MinisignKey& key = m_faults.packagesSignedByOtherKey ? m_otherKey : m_key;
            packages[format] = {
                {"url", m_faults.packageURL ? *m_faults.packageURL
                                            : baseURL + packagePath(release.version, format)},
                {"size", std::int64_t(bytes.size()) + m_faults.announcedSizeOffset},
                {"sha256", Crypto::hex(Crypto::sha256(bytes))},
                {"signature",
                 key.sign(bytes, "file:" + packageFileName(release.version, format), mode)},
            };
        }
        json entry = {
            {"version", release.version},     {"build", release.build},
            {"published", release.published}, {"notes", release.notes},
            {"packages", packages},
        };
        if (release.minimumGlibc) {
            entry["minimumSystem"] = {{"glibc", *release.minimumGlibc}};
        }
        releases.push_back(std::move(entry));
    }
    json document = {{"format", 1}, {"releases", releases}};
    if (m_published) {
        document["published"] = m_faults.replayedFeed ? weekBefore(*m_published) : *m_published;
    }
    return document.dump(2);
}

UpdateFeedServer::Answer UpdateFeedServer::answer(const std::string& path,
                                                  const std::string& baseURL) const {
    std::lock_guard lock(m_mutex);
    if (!m_directory.empty()) {
        const std::string relative = path.substr(std::string("/updates/").size());
        if (relative.empty() || relative.find("..") != std::string::npos) {
            return {};
        }
        const std::filesystem::path file = std::filesystem::path(m_directory) / relative;
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) {
            return {};
        }
        std::ifstream stream(file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        return {200, "application/octet-stream", std::move(bytes), std::nullopt};
    }
    const MinisignKey::Mode mode =
        m_faults.legacySignatures ? MinisignKey::Mode::legacy : MinisignKey::Mode::prehashed;
    const std::string document = m_faults.rawFeed ? *m_faults.rawFeed : feed(baseURL);
    if (path == feedPath()) {
        if (m_faults.feedRedirect) {
            return {302, "text/plain", "", *m_faults.feedRedirect};
        }
        std::string served = document;
        if (m_faults.tamperedFeed && !served.empty()) {
            served.back() = served.back() == ' ' ? '\n' : ' ';
        }
        return {200, "application/json", served, std::nullopt};
    }
    if (path == feedPath() + ".minisig") {
        const MinisignKey& key = m_faults.feedSignedByOtherKey ? m_otherKey : m_key;
        return {200, "text/plain", key.sign(document, "feed.json", mode), std::nullopt};
    }
    for (const Release& release : m_releases) {
        for (const auto& [format, bytes] : release.packages) {
            if (path == packagePath(release.version, format)) {
                std::string served = bytes;
                if (m_faults.tamperedPackages && !served.empty()) {
                    served[served.size() / 2] = char(served[served.size() / 2] ^ 0x01);
                }
                return {200, "application/octet-stream", served, std::nullopt};
            }
        }
    }
    return {404, "text/plain", "There is nothing at this address.", std::nullopt};
}

} // namespace vuvo::devserver
