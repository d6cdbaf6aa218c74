#include "core/messages/MessageRecord.h"

#include "core/support/Error.h"
#include "core/support/ISO8601.h"
#include "core/support/JSONWriter.h"

#include <limits>
#include <utility>

namespace tern {

namespace {

using Json = nlohmann::json;

[[noreturn]] void throwInvalid(const char* key) {
    throw DecodingError(std::string("The message record has no valid \"") + key + "\".");
}

const Json& required(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throwInvalid(key);
    }
    return *it;
}

// Missing and null both mean absent.
const Json* optional(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::string stringValue(const Json& value, const char* key) {
    if (!value.is_string()) {
        throwInvalid(key);
    }
    return value.get<std::string>();
}

std::int64_t integerValue(const Json& value, const char* key) {
    // 1.0 and "1" are not integers; neither is a count beyond the signed 64-bit range.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throwInvalid(key);
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) {
        throwInvalid(key);
    }
    return value.get<std::int64_t>();
}

bool booleanValue(const Json& value, const char* key) {
    if (!value.is_boolean()) {
        throwInvalid(key);
    }
    return value.get<bool>();
}

std::optional<std::string> optionalString(const Json& object, const char* key) {
    const Json* value = optional(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return stringValue(*value, key);
}

std::vector<std::string> stringArray(const Json& value, const char* key) {
    if (!value.is_array()) {
        throwInvalid(key);
    }
    std::vector<std::string> strings;
    strings.reserve(value.size());
    for (const Json& element : value) {
        strings.push_back(stringValue(element, key));
    }
    return strings;
}

std::map<std::string, std::string> stringMap(const Json& value, const char* key) {
    if (!value.is_object()) {
        throwInvalid(key);
    }
    std::map<std::string, std::string> map;
    for (const auto& [name, element] : value.items()) {
        map.emplace(name, stringValue(element, key));
    }
    return map;
}

std::map<std::string, std::vector<std::string>> stringArrayMap(const Json& value, const char* key) {
    if (!value.is_object()) {
        throwInvalid(key);
    }
    std::map<std::string, std::vector<std::string>> map;
    for (const auto& [name, element] : value.items()) {
        map.emplace(name, stringArray(element, key));
    }
    return map;
}

Date dateValue(const Json& value, const char* key) {
    const auto date = ISO8601::parse(stringValue(value, key));
    if (!date) {
        throwInvalid(key);
    }
    return *date;
}

} // namespace

MessageRecord
MessageRecord::withIdentities(std::map<std::string, std::string> names,
                              std::map<std::string, std::vector<std::string>> emails) const {
    MessageRecord copy = *this;
    copy.participantNames = std::move(names);
    copy.participantEmails = std::move(emails);
    return copy;
}

nlohmann::ordered_json MessageRecord::toJSON() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["guid"] = guid;
    json["rowID"] = rowID;
    if (chatGUID) {
        json["chatGUID"] = *chatGUID;
    }
    json["participants"] = participants;
    json["participantNames"] = participantNames;
    json["participantEmails"] = participantEmails;
    if (senderHandle) {
        json["senderHandle"] = *senderHandle;
    }
    json["isFromMe"] = isFromMe;
    if (service) {
        json["service"] = *service;
    }
    json["sentAt"] = ISO8601::format(sentAt);
    json["isGroupThread"] = isGroupThread;
    json["hasAttachments"] = hasAttachments;
    json["associatedMessageType"] = associatedMessageType;
    if (body) {
        json["body"] = *body;
    }
    json["bodyUnavailable"] = bodyUnavailable;
    return json;
}

namespace {

// Room for a record's fixed keys, numbers, booleans and date, with some to spare.
constexpr std::size_t fixedRecordBytes = 384;

// What writing the record can take at most, so that its cursor never has to grow: each text
// escaped at its longest, and a little for the quotes and separators around it.
std::size_t expectedBytes(const MessageRecord& record) {
    std::size_t texts = record.guid.size() + (record.chatGUID ? record.chatGUID->size() : 0);
    std::size_t pieces = 2;
    const auto add = [&texts, &pieces](const std::string& text) {
        texts += text.size();
        ++pieces;
    };
    for (const std::string& participant : record.participants) {
        add(participant);
    }
    for (const auto& [handle, name] : record.participantNames) {
        add(handle);
        add(name);
    }
    for (const auto& [handle, emails] : record.participantEmails) {
        add(handle);
        pieces += 2;
        for (const std::string& email : emails) {
            add(email);
        }
    }
    if (record.senderHandle) {
        add(*record.senderHandle);
    }
    if (record.service) {
        add(*record.service);
    }
    if (record.body) {
        add(*record.body);
    }
    return fixedRecordBytes + 6 * texts + 4 * pieces;
}

} // namespace

void MessageRecord::writeJSON(JSONWriter& writer) const {
    // One cursor for the whole record: its pieces are written through a pointer into room made
    // once, not appended one by one.
    JSONWriter::Cursor out(writer, expectedBytes(*this));
    out.beginObject();
    out.plainKey("guid");
    out.string(guid);
    out.plainKey("rowID");
    out.integer(rowID);
    if (chatGUID) {
        out.plainKey("chatGUID");
        out.string(*chatGUID);
    }
    out.plainKey("participants");
    out.beginArray();
    for (const std::string& participant : participants) {
        out.string(participant);
    }
    out.endArray();
    out.plainKey("participantNames");
    out.beginObject();
    for (const auto& [handle, name] : participantNames) {
        out.key(handle);
        out.string(name);
    }
    out.endObject();
    out.plainKey("participantEmails");
    out.beginObject();
    for (const auto& [handle, emails] : participantEmails) {
        out.key(handle);
        out.beginArray();
        for (const std::string& email : emails) {
            out.string(email);
        }
        out.endArray();
    }
    out.endObject();
    if (senderHandle) {
        out.plainKey("senderHandle");
        out.string(*senderHandle);
    }
    out.plainKey("isFromMe");
    out.boolean(isFromMe);
    if (service) {
        out.plainKey("service");
        out.string(*service);
    }
    out.plainKey("sentAt");
    out.date(sentAt);
    out.plainKey("isGroupThread");
    out.boolean(isGroupThread);
    out.plainKey("hasAttachments");
    out.boolean(hasAttachments);
    out.plainKey("associatedMessageType");
    out.integer(associatedMessageType);
    if (body) {
        out.plainKey("body");
        out.string(*body);
    }
    out.plainKey("bodyUnavailable");
    out.boolean(bodyUnavailable);
    out.endObject();
    out.finish();
}

MessageRecord MessageRecord::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw DecodingError("The message record is not a JSON object.");
    }
    try {
        return MessageRecord{
            stringValue(required(json, "guid"), "guid"),
            integerValue(required(json, "rowID"), "rowID"),
            optionalString(json, "chatGUID"),
            stringArray(required(json, "participants"), "participants"),
            stringMap(required(json, "participantNames"), "participantNames"),
            stringArrayMap(required(json, "participantEmails"), "participantEmails"),
            optionalString(json, "senderHandle"),
            booleanValue(required(json, "isFromMe"), "isFromMe"),
            optionalString(json, "service"),
            dateValue(required(json, "sentAt"), "sentAt"),
            booleanValue(required(json, "isGroupThread"), "isGroupThread"),
            booleanValue(required(json, "hasAttachments"), "hasAttachments"),
            integerValue(required(json, "associatedMessageType"), "associatedMessageType"),
            optionalString(json, "body"),
            booleanValue(required(json, "bodyUnavailable"), "bodyUnavailable"),
        };
    } catch (const nlohmann::json::exception&) {
        // The checks above leave nothing for the library to reject; this only keeps its
        // exceptions from leaking out as another type.
        throw DecodingError("The message record could not be decoded.");
    }
}

} // namespace tern
