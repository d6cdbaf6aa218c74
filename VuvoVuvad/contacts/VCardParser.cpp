#include "VuvoVuvad/contacts/VCardParser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <string>

namespace vuvo::VCardParser {

namespace {

using Property = AddressBook::Property;
using Contact = AddressBook::Contact;

constexpr auto npos = std::string_view::npos;

char lowerASCII(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerASCII(a[i]) != lowerASCII(b[i])) {
            return false;
        }
    }
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

bool isFoldWhitespace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view whitespace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(whitespace);
    if (first == npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(whitespace) - first + 1);
}

std::string_view unquoted(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

constexpr std::string_view utf8BOM = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------------------------
// Text decoding

bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t scalar = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            scalar = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            scalar = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            scalar = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > size) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            scalar = (scalar << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000) ||
            (scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string latin1ToUTF8(std::string_view text) {
    std::string result;
    result.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            result.push_back(c);
        } else {
            result.push_back(static_cast<char>(0xC0u | (byte >> 6)));
            result.push_back(static_cast<char>(0x80u | (byte & 0x3Fu)));
        }
    }
    return result;
}

std::string qStringToUTF8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArrayView byteView(std::string_view text) {
    return QByteArrayView(text.data(), static_cast<qsizetype>(text.size()));
}

// Valid UTF-8 as it is, anything else read as ISO-8859-1: 2.1 files without CHARSET come from
// both kinds of writers, and every byte string is valid ISO-8859-1.
std::string undeclaredToUTF8(std::string_view bytes) {
    return isValidUTF8(bytes) ? std::string(bytes) : latin1ToUTF8(bytes);
}

std::string toUTF8(std::string_view bytes, std::string_view charset) {
    if (charset.empty()) {
        return undeclaredToUTF8(bytes);
    }
    if (equalsIgnoringCase(charset, "UTF-8") || equalsIgnoringCase(charset, "UTF8")) {
        if (isValidUTF8(bytes)) {
            return std::string(bytes);
        }
        return qStringToUTF8(QString::fromUtf8(byteView(bytes)));
    }
    if (equalsIgnoringCase(charset, "ISO-8859-1") || equalsIgnoringCase(charset, "LATIN1") ||
        equalsIgnoringCase(charset, "ISO8859-1")) {
        return latin1ToUTF8(bytes);
    }
    if (equalsIgnoringCase(charset, "US-ASCII") || equalsIgnoringCase(charset, "ASCII")) {
        return undeclaredToUTF8(bytes);
    }
    QStringDecoder decoder(std::string(charset).c_str());
    if (!decoder.isValid()) {
        return undeclaredToUTF8(bytes);
    }
    return qStringToUTF8(decoder.decode(byteView(bytes)));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = lowerASCII(c);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// Every `marker` followed by two hex digits becomes the byte they spell; any other `marker`
// stays as it is.
std::string decodeHexEscapes(std::string_view text, char marker) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == marker && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                result.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        result.push_back(text[i]);
    }
    return result;
}

// Soft line breaks are already gone; an "=" not followed by two hex digits stays as it is.
std::string decodeQuotedPrintable(std::string_view text) {
    return decodeHexEscapes(text, '=');
}

std::string decodeBase64(std::string_view text) {
    const QByteArray decoded =
        QByteArray::fromBase64(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    return std::string(decoded.constData(), static_cast<std::size_t>(decoded.size()));
}

// Text escapes of 3.0 and 4.0 (2.1 writers use the same for ";"): "\n" and "\N" are a line break,
// "\," "\;" "\:" and "\\" the character itself; any other backslash stays. With `components`,
// unescaped semicolons separate the components of a structured value.
void unescapeInto(std::string_view text, std::vector<std::string>* components,
                  std::string* single) {
    std::string current;
    current.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'n' || next == 'N') {
                current.push_back('\n');
                ++i;
                continue;
            }
            if (next == ',' || next == ';' || next == ':' || next == '\\') {
                current.push_back(next);
                ++i;
                continue;
            }
        }
        if (c == ';' && components) {
            components->push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (components) {
        components->push_back(std::move(current));
    } else {
        *single = std::move(current);
    }
}

std::string unescaped(std::string_view text) {
    std::string result;
    unescapeInto(text, nullptr, &result);
    return result;
}

std::vector<std::string> components(std::string_view text) {
    std::vector<std::string> result;
    unescapeInto(text, &result, nullptr);
    return result;
}

std::string percentDecoded(std::string_view text) {
    return decodeHexEscapes(text, '%');
}

// The number as a person reads it: a "tel:" URI (4.0, or VALUE=uri) loses its scheme and its
// parameters (";ext=", ";phone-context="). Percent escapes may spell bytes that are not UTF-8;
// those are read like undeclared text.
std::string phoneDisplayString(std::string_view text, bool uriValue) {
    std::string_view number = trimmed(text);
    const bool telURI = startsWithIgnoringCase(number, "tel:");
    if (!uriValue && !telURI) {
        return std::string(number);
    }
    if (telURI) {
        number.remove_prefix(4);
    }
    number = number.substr(0, number.find(';'));
    return undeclaredToUTF8(trimmed(percentDecoded(number)));
}

// ---------------------------------------------------------------------------------------------
// Lines and properties

// The physical lines of one file, without their terminators.
class Lines {
public:
    explicit Lines(std::string_view data)
        : m_data(data)
        , m_separator(data.find('\n') == npos ? '\r' : '\n') {}

    bool atEnd() const { return m_position >= m_data.size(); }

    // The first byte of the next line, or NUL at the end.
    char peek() const { return atEnd() ? '\0' : m_data[m_position]; }

    std::string_view peekLine() const {
        Lines copy = *this;
        return copy.next();
    }

    std::string_view next() {
        const std::size_t end = m_data.find(m_separator, m_position);
        std::string_view line;
        if (end == npos) {
            line = m_data.substr(m_position);
            m_position = m_data.size();
        } else {
            line = m_data.substr(m_position, end - m_position);
            m_position = end + 1;
        }
        if (m_separator == '\n' && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        return line;
    }

private:
    std::string_view m_data;
    std::size_t m_position = 0;
    char m_separator;
};

enum class Encoding { none, quotedPrintable, base64 };

enum class Kind { other, begin, end, n, fn, org, tel, email };

struct Head {
    std::string_view name;
    Encoding encoding = Encoding::none;
    std::string_view charset;
    bool uriValue = false;
};

Kind kindOf(std::string_view name) {
    switch (name.size()) {
    case 1:
        return equalsIgnoringCase(name, "N") ? Kind::n : Kind::other;
    case 2:
        return equalsIgnoringCase(name, "FN") ? Kind::fn : Kind::other;
    case 3:
        if (equalsIgnoringCase(name, "TEL")) {
            return Kind::tel;
        }
        if (equalsIgnoringCase(name, "ORG")) {
            return Kind::org;
        }
        if (equalsIgnoringCase(name, "END")) {
            return Kind::end;
        }
        return Kind::other;
    case 5:
        if (equalsIgnoringCase(name, "EMAIL")) {
            return Kind::email;
        }
        if (equalsIgnoringCase(name, "BEGIN")) {
            return Kind::begin;
        }
        return Kind::other;
    default:
        return Kind::other;
    }
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool isName(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!isNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

// The colon that ends a property's name and parameters; parameter values in double quotes (4.0)
// may hold colons of their own.
std::size_t valueColon(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == npos || line.find('"') > colon) {
        return colon;
    }
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ':' && !quoted) {
            return i;
        }
    }
    return colon; // an unbalanced quote: the first colon is the best guess
}

// Splits "group.NAME;PARAM=a,b;BARE" into what reading the value needs. False when the text
// before the colon is not a property name.
bool parseHead(std::string_view text, Head& head) {
    const std::size_t semicolon = text.find(';');
    std::string_view name = text.substr(0, semicolon);
    if (const std::size_t dot = name.rfind('.'); dot != npos) {
        if (!isName(name.substr(0, dot))) {
            return false;
        }
        name.remove_prefix(dot + 1);
    }
    if (!isName(name)) {
        return false;
    }
    head.name = name;
    if (semicolon == npos) {
        return true;
    }
    std::string_view rest = text.substr(semicolon + 1);
    while (!rest.empty()) {
        std::size_t end = 0;
        bool quoted = false;
        while (end < rest.size() && (quoted || rest[end] != ';')) {
            if (rest[end] == '"') {
                quoted = !quoted;
            }
            ++end;
        }
        const std::string_view parameter = rest.substr(0, end);
        rest.remove_prefix(end == rest.size() ? end : end + 1);

        const std::size_t equals = parameter.find('=');
        const std::string_view key = trimmed(parameter.substr(0, equals));
        const std::string_view value =
            equals == npos ? key : unquoted(trimmed(parameter.substr(equals + 1)));
        if (equals == npos || equalsIgnoringCase(key, "ENCODING")) {
            // 2.1 writes the encoding bare ("TEL;CELL;ENCODING=..." or "N;QUOTED-PRINTABLE:").
            if (equalsIgnoringCase(value, "QUOTED-PRINTABLE")) {
                head.encoding = Encoding::quotedPrintable;
            } else if (equalsIgnoringCase(value, "BASE64") ||
                       (equals != npos && equalsIgnoringCase(value, "B"))) {
                head.encoding = Encoding::base64;
            }
        } else if (equalsIgnoringCase(key, "CHARSET")) {
            head.charset = value;
        } else if (equalsIgnoringCase(key, "VALUE")) {
            head.uriValue = equalsIgnoringCase(value, "uri");
        }
    }
    return true;
}

class CardReader {
public:
    CardReader(std::string_view data, AddressBook::Properties properties,
               const AddressBook::ContactVisitor& visit, bool ignoreCharset)
        : m_lines(data)
        , m_visit(visit)
        , m_ignoreCharset(ignoreCharset)
        , m_wantNames(properties.contains(Property::givenName) ||
                      properties.contains(Property::familyName))
        , m_wantGiven(properties.contains(Property::givenName))
        , m_wantFamily(properties.contains(Property::familyName))
        , m_wantOrganization(properties.contains(Property::organizationName))
        , m_wantPhones(properties.contains(Property::phoneNumbers))
        , m_wantEmails(properties.contains(Property::emailAddresses)) {}

    Outcome run() {
        while (!m_lines.atEnd()) {
            std::string_view line = m_lines.next();
            if (!m_inCard) {
                // Files joined with `cat` keep the byte-order mark of each one.
                if (line.starts_with(utf8BOM)) {
                    line.remove_prefix(utf8BOM.size());
                }
                if (isBeginCard(line)) {
                    startCard();
                }
                continue;
            }
            // Blank lines end 2.1's base64 values; an indented line after one has lost the line
            // it continued.
            if (line.empty() || isFoldWhitespace(line.front())) {
                continue;
            }
            readProperty(line);
        }
        if (m_inCard) {
            ++m_outcome.malformed;
        }
        return m_outcome;
    }

private:
    static bool isBeginCard(std::string_view line) {
        const std::size_t colon = line.find(':');
        return colon != npos && equalsIgnoringCase(trimmed(line.substr(0, colon)), "BEGIN") &&
               equalsIgnoringCase(trimmed(line.substr(colon + 1)), "VCARD");
    }

    void startCard() {
        m_inCard = true;
        m_cardMalformed = false;
        m_organization.clear();
        m_formattedName.clear();
        m_contact.givenName.clear();
        m_contact.familyName.clear();
        m_contact.organizationName.clear();
        m_contact.phoneNumbers.clear();
        m_contact.emailAddresses.clear();
    }

    void finishCard() {
        m_inCard = false;
        if (m_cardMalformed) {
            ++m_outcome.malformed;
            return;
        }
        if (m_wantGiven && m_contact.givenName.empty() && m_contact.familyName.empty() &&
            m_organization.empty() && !m_formattedName.empty()) {
            m_contact.givenName = std::move(m_formattedName);
        }
        m_visit(m_contact);
        ++m_outcome.cards;
    }

    bool wanted(Kind kind) const {
        switch (kind) {
        case Kind::begin:
        case Kind::end:
            return true;
        case Kind::n:
        case Kind::fn:
            return m_wantNames;
        case Kind::org:
            return m_wantNames || m_wantOrganization;
        case Kind::tel:
            return m_wantPhones;
        case Kind::email:
            return m_wantEmails;
        case Kind::other:
            return false;
        }
        return false;
    }

    void readProperty(std::string_view firstLine) {
        // The name and parameters may themselves be folded.
        std::string_view text = firstLine;
        std::size_t colon = valueColon(text);
        if (colon == npos) {
            m_head.assign(firstLine);
            while (colon == npos && isFoldWhitespace(m_lines.peek())) {
                m_head.append(m_lines.next().substr(1));
                colon = valueColon(m_head);
            }
            if (colon == npos) {
                m_cardMalformed = true;
                return;
            }
            text = m_head;
        }
        Head head;
        const bool isProperty = parseHead(text.substr(0, colon), head);
        const Kind kind = isProperty ? kindOf(head.name) : Kind::other;
        const bool keep = isProperty && wanted(kind);

        // The value, unfolded. Copied only when it is kept and continues on further lines, so
        // that a photo's hundreds of lines are passed over without being gathered.
        std::string_view value = text.substr(colon + 1);
        bool copied = false;
        char last = value.empty() ? '\0' : value.back();
        const auto append = [&](std::string_view piece) {
            if (!piece.empty()) {
                last = piece.back();
            }
            if (!keep) {
                return;
            }
            if (!copied) {
                m_value.assign(value);
                copied = true;
            }
            m_value.append(piece);
        };
        while (!m_lines.atEnd()) {
            if (head.encoding == Encoding::quotedPrintable && last == '=') {
                // A soft line break: the next line goes on where this one stops.
                if (isEndCard(m_lines.peekLine())) {
                    break;
                }
                if (keep) {
                    if (copied) {
                        m_value.pop_back();
                    } else {
                        value.remove_suffix(1);
                    }
                }
                last = '\0';
                append(m_lines.next());
                continue;
            }
            const char next = m_lines.peek();
            if (isFoldWhitespace(next)) {
                append(m_lines.next().substr(1));
                continue;
            }
            if (head.encoding == Encoding::base64 && next != '\r' && next != '\n' &&
                isBareBase64(m_lines.peekLine())) {
                append(m_lines.next()); // 2.1 base64 lines, unindented
                continue;
            }
            break;
        }
        if (!isProperty) {
            m_cardMalformed = true;
            return;
        }
        if (keep) {
            handle(kind, head, copied ? std::string_view(m_value) : value);
        }
    }

    static bool isBareBase64(std::string_view line) {
        return !line.empty() && line.find(':') == npos;
    }

    static bool isEndCard(std::string_view line) {
        const std::size_t colon = line.find(':');
        return colon != npos && equalsIgnoringCase(trimmed(line.substr(0, colon)), "END");
    }

    std::string decoded(const Head& head, std::string_view raw) const {
        const std::string_view charset = m_ignoreCharset ? std::string_view() : head.charset;
        switch (head.encoding) {
        case Encoding::quotedPrintable:
            return toUTF8(decodeQuotedPrintable(raw), charset);
        case Encoding::base64:
            return toUTF8(decodeBase64(raw), charset);
        case Encoding::none:
            break;
        }
        return toUTF8(raw, charset);
    }

    void handle(Kind kind, const Head& head, std::string_view raw) {
        switch (kind) {
        case Kind::begin:
            // Another card begins before this one ended: this one is lost.
            m_cardMalformed = true;
            finishCard();
            if (equalsIgnoringCase(trimmed(raw), "VCARD")) {
                startCard();
            }
            return;
        case Kind::end:
            if (equalsIgnoringCase(trimmed(raw), "VCARD")) {
                finishCard();
            } else {
                m_cardMalformed = true;
            }
            return;
        case Kind::n: {
            const std::vector<std::string> parts = components(decoded(head, raw));
            if (m_wantFamily) {
                m_contact.familyName = trimmed(parts[0]);
            }
            if (m_wantGiven && parts.size() > 1) {
                m_contact.givenName = trimmed(parts[1]);
            }
            return;
        }
        case Kind::fn:
            m_formattedName = trimmed(unescaped(decoded(head, raw)));
            return;
        case Kind::org: {
            const std::vector<std::string> parts = components(decoded(head, raw));
            m_organization = trimmed(parts[0]);
            if (m_wantOrganization) {
                m_contact.organizationName = m_organization;
            }
            return;
        }
        case Kind::tel: {
            std::string number = phoneDisplayString(unescaped(decoded(head, raw)), head.uriValue);
            if (!number.empty()) {
                m_contact.phoneNumbers.push_back(std::move(number));
            }
            return;
        }
        case Kind::email: {
            std::string address = unescaped(decoded(head, raw));
            if (!trimmed(address).empty()) {
                m_contact.emailAddresses.push_back(std::move(address));
            }
            return;
        }
        case Kind::other:
            return;
        }
    }

    Lines m_lines;
    const AddressBook::ContactVisitor& m_visit;
    const bool m_ignoreCharset;
    const bool m_wantNames;
    const bool m_wantGiven;
    const bool m_wantFamily;
    const bool m_wantOrganization;
    const bool m_wantPhones;
    const bool m_wantEmails;

    Outcome m_outcome;
    bool m_inCard = false;
    bool m_cardMalformed = false;
    std::string m_formattedName;
    std::string m_organization;
    Contact m_contact;
    std::string m_head;
    std::string m_value;
};

} // namespace

Outcome parse(std::string_view data, AddressBook::Properties properties,
              const AddressBook::ContactVisitor& visit) {
    std::string transcoded;
    bool ignoreCharset = false;
    if (data.starts_with(utf8BOM)) {
        data.remove_prefix(utf8BOM.size());
    } else if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) {
        // Windows exports: the whole file is UTF-16, so a CHARSET inside says nothing about it.
        QStringDecoder decoder(data.starts_with("\xFF\xFE") ? QStringConverter::Utf16LE
                                                            : QStringConverter::Utf16BE);
        transcoded = qStringToUTF8(decoder.decode(byteView(data.substr(2))));
        data = transcoded;
        ignoreCharset = true;
    }
    return CardReader(data, properties, visit, ignoreCharset).run();
}

} // namespace vuvo::VCardParser
