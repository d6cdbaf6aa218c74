#pragma once

#include "core/support/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tern::testing {

// Writes keyed archives (NSKeyedArchiver's binary property lists) object by object, so tests can
// build both what the system writes and archives it never would: wrong classes, references out
// of range, references that loop.
class KeyedArchiveBlob {
public:
    // A reference to the object at an index of "$objects" (a UID in the property list).
    struct Ref {
        std::uint64_t index;
    };
    using Value = std::variant<Ref, std::string, Bytes, std::uint64_t, std::vector<Ref>>;
    using Fields = std::vector<std::pair<std::string, Value>>;

    // "$objects" starts with the "$null" placeholder at index 0, as the system writes it.
    KeyedArchiveBlob();

    // The index the next added object gets, for objects that refer to themselves.
    std::uint64_t nextIndex() const { return m_objects.size(); }

    std::uint64_t addString(std::string text);
    std::uint64_t addData(Bytes bytes);
    std::uint64_t addInteger(std::uint64_t value);
    // A bare reference stored as an object; never written by the system.
    std::uint64_t addRef(Ref target);
    // A class description: "$classname" is the first name, "$classes" the whole chain.
    std::uint64_t addClass(std::vector<std::string> chain);
    // An archived object: a dictionary of its keys (usually with "$class").
    std::uint64_t addObject(Fields fields);

    // The archive with "$top" {"root": root}, under the given "$archiver" name.
    Bytes build(Ref root, std::string_view archiver = "NSKeyedArchiver") const;

private:
    struct ClassInfo {
        std::vector<std::string> chain;
    };
    using Object = std::variant<std::string, Bytes, std::uint64_t, Ref, ClassInfo, Fields>;

    std::uint64_t add(Object object);

    std::vector<Object> m_objects;
};

// What NSKeyedArchiver writes for a message's NSMutableAttributedString: the text as an archived
// NSMutableString and one attribute dictionary holding the message part number.
Bytes keyedArchiveBlob(std::string_view text);

// Archives no writer of property lists would produce, written byte by byte: the library recurses
// as it writes and would not get through them either. Both keep the keyed archive's frame
// ("$archiver", "$top", "$objects") around what "$objects" holds after "$null".
//
// An array holding an array holding ... `depth` arrays in all, the innermost one empty.
Bytes nestedArrayArchive(std::size_t depth);
// `levels` arrays, each holding the next one twice, and a string at the end: a few hundred bytes
// that a parser copying every reference turns into 2^(levels + 1) - 1 nodes.
Bytes doublingArchive(std::size_t levels);

} // namespace tern::testing
