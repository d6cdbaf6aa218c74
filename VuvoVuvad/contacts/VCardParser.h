#pragma once

#include "VuvoVuvad/contacts/AddressBook.h"

#include <cstdint>
#include <string_view>

// Reads the cards of one vCard file (versions 2.1, 3.0 and 4.0, as real exports write them) and
// keeps only what the address book hands out: given and family name, organisation, phone display
// strings and email addresses.
//
// Lines end in CRLF, LF or (in files without any LF) CR and are unfolded: a line beginning with a
// space or tab continues the previous one. Quoted-printable values continue after a trailing "="
// and unindented base64 lines (2.1) belong to the value before them. Groups ("item1.TEL") are
// ignored; ENCODING (QUOTED-PRINTABLE, BASE64, B), CHARSET and VALUE=uri are honoured. Text
// without a CHARSET is UTF-8 when it is valid UTF-8 and ISO-8859-1 otherwise. A UTF-8 byte-order
// mark is skipped and a UTF-16 file (with its byte-order mark) is transcoded first.
//
// A card without N, ORG or a given or family name is named by its FN, kept as the given name.
// A card that never ends, holds a line that is not a property, or is interrupted by another BEGIN
// is malformed: it is skipped and counted, and reading goes on with the next card. Text outside
// cards is ignored. Pure; any thread.
namespace vuvo::VCardParser {

struct Outcome {
    std::int64_t cards = 0;     // visited
    std::int64_t malformed = 0; // skipped

    bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view data, AddressBook::Properties properties,
              const AddressBook::ContactVisitor& visit);

} // namespace vuvo::VCardParser
