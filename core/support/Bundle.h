#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tern {

// Where the application's read-only resources come from (the change log, images): a folder on
// disk, the resources compiled into the executable, or a fixture in a test.
class Bundle {
public:
    virtual ~Bundle();

    // The bytes of the resource called name.extension, or none when there is no such resource or
    // it cannot be read.
    virtual std::optional<std::string> resource(std::string_view name,
                                                std::string_view extension) const = 0;

protected:
    Bundle() = default;
    Bundle(const Bundle&) = default;
    Bundle& operator=(const Bundle&) = default;
};

} // namespace tern
