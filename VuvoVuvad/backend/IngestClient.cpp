#include "VuvoVuvad/backend/IngestClient.h"

#include "VuvoVuvad/config/Configuration.h"
#include "core/support/Error.h"
#include "core/support/JSONWriter.h"

#include <limits>

namespace vuvo {

namespace {

std::string keyError(const char* key) {
    return std::string("The backend's answer has no valid \"") + key + "\".";
}

// Integers only: a fractional or out-of-range number does not silently become a count.
std::optional<std::int64_t> readInteger(const nlohmann::json& object, const char* key,
                                        bool required) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        if (required) {
            throw tern::DecodingError(keyError(key));
        }
        return std::nullopt;
    }
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw tern::DecodingError(keyError(key));
        }
        return static_cast<std::int64_t>(value);
    }
    if (!found->is_number_integer()) {
        throw tern::DecodingError(keyError(key));
    }
    return found->get<std::int64_t>();
}

void requireObject(const nlohmann::json& json) {
    if (!json.is_object()) {
        throw tern::DecodingError("The backend's answer is not a JSON object.");
    }
}

std::int64_t decodeReceived(const nlohmann::json& data) {
    requireObject(data);
    return *readInteger(data, "received", true);
}

} // namespace

IngestClient::Ack IngestClient::Ack::fromJSON(const nlohmann::json& json) {
    requireObject(json);
    Ack ack;
    ack.acceptedWatermark = *readInteger(json, "acceptedWatermark", true);
    ack.accepted = *readInteger(json, "accepted", true);
    ack.contactsTouched = readInteger(json, "contactsTouched", false);
    ack.activitiesWritten = readInteger(json, "activitiesWritten", false);
    ack.unknownCounterparty = readInteger(json, "unknownCounterparty", false);
    ack.bodiesIgnored = readInteger(json, "bodiesIgnored", false);
    return ack;
}

std::unordered_set<std::string> IngestClient::decodeKnownHandleHints(const nlohmann::json& data) {
    requireObject(data);
    const auto hints = data.find("hints");
    if (hints == data.end() || !hints->is_array()) {
        throw tern::DecodingError(keyError("hints"));
    }
    std::unordered_set<std::string> result;
    for (const nlohmann::json& hint : *hints) {
        if (!hint.is_string()) {
            throw tern::DecodingError(keyError("hints"));
        }
        result.insert(hint.get<std::string>());
    }
    return result;
}

IngestClient::IngestClient(APIClient api)
    : m_api(std::move(api)) {}

QString IngestClient::clientIdentifier() {
    return QStringLiteral("mac/") +
           Configuration::infoValue(QStringLiteral("CFBundleShortVersionString"),
                                    QStringLiteral("0.0.0"));
}

std::optional<EncodedJSON>
IngestClient::encodePayload(const std::vector<tern::MessageRecord>& records, std::int64_t watermark,
                            const std::string& client) {
    std::string text;
    // About 400 bytes a record with a text; one growth at most for long texts.
    text.reserve(records.size() * 512 + 128);
    tern::JSONWriter writer(text, tern::JSONWriter::InvalidUTF8::fail);
    try {
        writer.beginObject();
        writer.key("source");
        writer.string("imessage");
        writer.key("client");
        writer.string(client);
        writer.key("records");
        writer.beginArray();
        for (const tern::MessageRecord& record : records) {
            record.writeJSON(writer);
        }
        writer.endArray();
        writer.key("watermark");
        writer.integer(watermark);
        writer.endObject();
    } catch (const tern::JSONWriter::EncodingError&) {
        return std::nullopt;
    }
    return EncodedJSON{QByteArray(text.data(), static_cast<qsizetype>(text.size()))};
}

QCoro::Task<IngestClient::Ack> IngestClient::ingest(const std::vector<tern::MessageRecord>& records,
                                                    std::int64_t watermark,
                                                    std::stop_token stop) const {
    const std::string client = clientIdentifier().toStdString();
    if (std::optional<EncodedJSON> payload = encodePayload(records, watermark, client)) {
        return ingest(std::move(*payload), std::move(stop));
    }
    // A text that is not UTF-8: the value goes to the API client, whose encoder refuses it with
    // its own error when the exchange starts.
    nlohmann::ordered_json encoded = nlohmann::ordered_json::array();
    for (const tern::MessageRecord& record : records) {
        encoded.push_back(record.toJSON());
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["source"] = "imessage";
    payload["client"] = client;
    payload["records"] = std::move(encoded);
    payload["watermark"] = watermark;
    return m_api.send(QStringLiteral("/api/v1/context/ingest"), QStringLiteral("POST"),
                      std::move(payload), &Ack::fromJSON, std::move(stop));
}

QCoro::Task<IngestClient::Ack> IngestClient::ingest(EncodedJSON payload,
                                                    std::stop_token stop) const {
    return m_api.send(QStringLiteral("/api/v1/context/ingest"), QStringLiteral("POST"),
                      std::move(payload), &Ack::fromJSON, std::move(stop));
}

QCoro::Task<std::unordered_set<std::string>>
IngestClient::fetchKnownHandleHints(std::stop_token stop) const {
    return m_api.withAnswerLimit(handleDigestAnswerLimit)
        .send(QStringLiteral("/api/v1/context/handle-digest"), QStringLiteral("POST"),
              Empty{}.toJSON(), &decodeKnownHandleHints, std::move(stop));
}

QCoro::Task<void> IngestClient::sendDiagnostics(std::vector<std::string> lines,
                                                std::stop_token stop) const {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["client"] = clientIdentifier().toStdString();
    payload["lines"] = std::move(lines);
    return postDiagnostics(m_api, std::move(payload), std::move(stop));
}

QCoro::Task<void> IngestClient::postDiagnostics(APIClient api, nlohmann::ordered_json payload,
                                                std::stop_token stop) {
    try {
        co_await api.send(QStringLiteral("/api/v1/context/diagnostics"), QStringLiteral("POST"),
                          std::move(payload), &decodeReceived, std::move(stop));
    } catch (...) {
        // Best effort by design: the caller carries on whatever happened here.
    }
}

} // namespace vuvo
