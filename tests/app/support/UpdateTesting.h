#pragma once

#include "VuvoVuvad/update/UpdateController.h"
#include "devserver/UpdateFeedServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <QString>
#include <QtGlobal>
#include <filesystem>
#include <string>

class QNetworkAccessManager;

namespace tern {
class Defaults;
}

namespace vuvo::testing {

QString qpath(const std::filesystem::path& path);

// A per-user package of `version` made in `folder`: vuvovuvad-<version>/bin/vuvovuvad, a script
// that prints the version, and with `paddingBytes` a file of that many bytes that do not compress,
// for a package of a known size. Returns the .tar.gz's bytes.
std::string makePackage(const tern::testing::TemporaryDirectory& folder, const std::string& version,
                        qint64 paddingBytes = 0);

// A release of the reference backend's feed with that per-user package, build 20.
devserver::UpdateFeedServer::Release feedRelease(const std::string& version,
                                                 const std::string& package);

// A per-user install of `version` under `home`: ~/.local/lib/vuvovuvad/<version>/bin and
// `current` pointing at it.
void makePerUserInstall(const std::filesystem::path& home, const std::string& version);

// The services of a copy installed as 1.0.0 (build 10) in a per-user install under `home`, on a
// system with C library 2.36: checks over `network` with limits of five seconds, `settings` kept,
// downloads under home/downloads, and each restart counted in `relaunches`. No clock.
UpdateController::Services perUserServices(const std::filesystem::path& home,
                                           QNetworkAccessManager& network, tern::Defaults& settings,
                                           int& relaunches);

} // namespace vuvo::testing
