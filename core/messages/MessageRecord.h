#pragma once

#include "core/support/Date.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tern {

class JSONWriter;

// One message as it is uploaded. The JSON form (toJSON/fromJSON) is the wire form of a record in
// an ingest batch: keys are the field names, in field order; absent optionals are omitted.
struct MessageRecord {
    std::string guid;
    std::int64_t rowID;
    std::optional<std::string> chatGUID;
    std::vector<std::string> participants;
    std::map<std::string, std::string> participantNames;
    std::map<std::string, std::vector<std::string>> participantEmails;
    std::optional<std::string> senderHandle;
    bool isFromMe;
    std::optional<std::string> service;
    Date sentAt;
    bool isGroupThread;
    bool hasAttachments;
    std::int64_t associatedMessageType;
    std::optional<std::string> body;
    bool bodyUnavailable;

    // A copy with the address-book names and emails replaced; every other field unchanged.
    MessageRecord withIdentities(std::map<std::string, std::string> names,
                                 std::map<std::string, std::vector<std::string>> emails) const;

    // sentAt is written as ISO 8601 in UTC with whole seconds ("2024-03-01T17:05:09Z").
    nlohmann::ordered_json toJSON() const;
    // The same object, byte for byte as toJSON().dump() writes it, written straight by `writer`
    // without building the tree: the form of the ingest payload and of vuvo-collect's lines.
    // Throws JSONWriter::EncodingError for ill-formed UTF-8 when the writer refuses it.
    void writeJSON(JSONWriter& writer) const;
    // Every non-optional key is required; the optional ones may be missing or null. Throws
    // DecodingError naming the offending key.
    static MessageRecord fromJSON(const nlohmann::json& json);

    bool operator==(const MessageRecord&) const = default;
};

} // namespace tern
