#include "core/sources/SourceError.h"

#include <utility>

namespace tern {

SourceError::SourceError(Kind kind, std::string description, std::filesystem::path path,
                         std::vector<BackupDevice> devices)
    : Error(std::move(description))
    , m_kind(kind)
    , m_path(std::move(path))
    , m_devices(std::move(devices)) {}

} // namespace tern
