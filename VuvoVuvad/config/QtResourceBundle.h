#pragma once

#include "core/support/Bundle.h"

#include <optional>
#include <string>
#include <string_view>

namespace vuvo {

// The resources compiled into the executable (BundleResources.cmake): resource("CHANGELOG", "md")
// reads ":/CHANGELOG.md". Safe to use from any thread.
class QtResourceBundle final : public tern::Bundle {
public:
    std::optional<std::string> resource(std::string_view name,
                                        std::string_view extension) const override;
};

} // namespace vuvo
