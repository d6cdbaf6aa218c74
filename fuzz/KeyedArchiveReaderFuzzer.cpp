// Feeds the keyed-archive reader two kinds of input. Raw bytes go to the reader as they are (the
// magic is added when missing, so time is not spent on the first check): first to the walk that
// measures them, which is instrumented, then to the property list parser when they are within
// bounds. Since the parser is a system library without coverage instrumentation, the fuzzer
// cannot steer its way to well-formed archives through it; the second kind of input is therefore
// a recipe for an archive (objects, references, class chains, from the vocabulary archives use),
// which is written as a real binary property list and then read back. Run it with a -max_len of
// megabytes, so that raw inputs can grow as deep and as wide as the walk's limits and beyond.
#include "core/messages/AttributedBodyDecoder.h"
#include "core/messages/KeyedArchiveReader.h"

#include <plist/plist.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMagic = "bplist00";

constexpr std::array<const char*, 16> kVocabulary = {"NSString",
                                                     "NS.string",
                                                     "NS.bytes",
                                                     "$class",
                                                     "$classes",
                                                     "$classname",
                                                     "NSObject",
                                                     "NSAttributedString",
                                                     "NSMutableAttributedString",
                                                     "NSMutableString",
                                                     "NSDictionary",
                                                     "NSAttributes",
                                                     "",
                                                     "fake text",
                                                     "caf\xC3\xA9",
                                                     "\xED\xA0\x80"};

// Reads the recipe; past its end every read gives zero, so any input is a complete recipe.
class Recipe {
public:
    Recipe(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size) {}

    std::uint8_t next() { return m_position < m_size ? m_data[m_position++] : 0; }
    std::size_t next(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }
    const char* word() { return kVocabulary[next(kVocabulary.size())]; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

plist_t recipeValue(Recipe& recipe, std::size_t objectCount, int depth) {
    switch (recipe.next(depth > 2 ? 3 : 6)) {
    case 0:
        return plist_new_uid(recipe.next(objectCount + 2));
    case 1:
        return plist_new_string(recipe.word());
    case 2: {
        const std::size_t length = recipe.next(8);
        std::vector<char> bytes(length);
        for (auto& b : bytes) {
            b = static_cast<char>(recipe.next());
        }
        return plist_new_data(bytes.data(), bytes.size());
    }
    case 3: {
        plist_t array = plist_new_array();
        for (std::size_t i = recipe.next(5); i > 0; --i) {
            plist_array_append_item(array, recipeValue(recipe, objectCount, depth + 1));
        }
        return array;
    }
    case 4: {
        plist_t dict = plist_new_dict();
        for (std::size_t i = recipe.next(6); i > 0; --i) {
            const char* key = recipe.word(); // read before the value: recipes are ordered
            plist_dict_set_item(dict, key, recipeValue(recipe, objectCount, depth + 1));
        }
        return dict;
    }
    default:
        return plist_new_uint(recipe.next());
    }
}

std::vector<std::uint8_t> archiveFromRecipe(const std::uint8_t* data, std::size_t size) {
    Recipe recipe(data, size);
    const std::size_t objectCount = 1 + recipe.next(12);

    const std::unique_ptr<void, decltype(&plist_free)> root(plist_new_dict(), plist_free);
    plist_dict_set_item(root.get(), "$archiver",
                        plist_new_string(recipe.next(8) == 0 ? "NSArchiver" : "NSKeyedArchiver"));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(recipe.next(objectCount + 2)));
    plist_dict_set_item(root.get(), "$top", top);
    plist_t objects = plist_new_array();
    for (std::size_t i = 0; i < objectCount; ++i) {
        plist_array_append_item(objects, recipeValue(recipe, objectCount, 0));
    }
    plist_dict_set_item(root.get(), "$objects", objects);

    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root.get(), &bytes, &length);
    const std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(bytes, plist_to_bin_free);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    return bytes == nullptr ? std::vector<std::uint8_t>() : std::vector(begin, begin + length);
}

void readArchive(tern::ByteView archive) {
    const tern::KeyedArchiveReader::Reading reading = tern::KeyedArchiveReader::read(archive);
    const auto& text = reading.text;
    const auto decoded = tern::AttributedBodyDecoder::decode(archive);
    // Only what the walk measured within bounds is parsed, and nothing else gives text.
    const tern::BinaryPlistScan::Limits limits;
    const bool parsed = reading.shape.verdict == tern::BinaryPlistScan::Verdict::withinBounds;
    if ((text && !parsed) || reading.shape.depth > limits.depth + 1 ||
        reading.shape.nodes > limits.nodes + 1 ||
        (reading.shape.verdict == tern::BinaryPlistScan::Verdict::outOfBounds && decoded)) {
        std::abort();
    }
    // Non-empty text from the reader is what decode gives, unless it is not UTF-8 and decode
    // fell back to the scan.
    if (text && !text->empty() && decoded != text &&
        decoded != tern::AttributedBodyDecoder::decodeTypedStream(archive)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= kMagic.size() && std::memcmp(data, kMagic.data(), kMagic.size()) == 0) {
        readArchive(tern::ByteView(data, size));
        return 0;
    }
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        readArchive(archiveFromRecipe(data + 1, size - 1));
        return 0;
    }
    std::vector<std::uint8_t> archive(kMagic.begin(), kMagic.end());
    archive.insert(archive.end(), data + 1, data + size);
    readArchive(archive);
    return 0;
}
