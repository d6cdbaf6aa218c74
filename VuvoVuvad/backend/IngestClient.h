#pragma once

#include "VuvoVuvad/backend/APIClient.h"
#include "core/messages/MessageRecord.h"

#include <nlohmann/json.hpp>

#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

namespace vuvo {

// The collection service's three calls to the backend: upload one batch of records, fetch the
// match keys of the handles the account already knows, and send recent diagnostic log lines.
// Errors are the APIClient's, unchanged; retrying a batch is the scan runner's business.
class IngestClient {
public:
    // The backend's acknowledgement of a whole batch.
    struct Ack {
        std::int64_t acceptedWatermark = 0;
        std::int64_t accepted = 0;
        std::optional<std::int64_t> contactsTouched;
        std::optional<std::int64_t> activitiesWritten;
        std::optional<std::int64_t> unknownCounterparty;
        std::optional<std::int64_t> bodiesIgnored;

        // "acceptedWatermark" and "accepted" are required integers; the counts may be absent or
        // null. Throws tern::DecodingError naming the offending key.
        static Ack fromJSON(const nlohmann::json& json);

        bool operator==(const Ack&) const = default;
    };

    explicit IngestClient(APIClient api);

    const APIClient& api() const noexcept { return m_api; }

    // POST /api/v1/context/ingest with {"source": "imessage", "client", "records" (in the given
    // order), "watermark"}. The body is encoded before this returns, so `records` need not outlive
    // the call.
    QCoro::Task<Ack> ingest(const std::vector<tern::MessageRecord>& records, std::int64_t watermark,
                            std::stop_token stop = {}) const;
    // The same with the body encoded beforehand by encodePayload, on a worker thread say.
    QCoro::Task<Ack> ingest(EncodedJSON payload, std::stop_token stop = {}) const;

    // The body ingest(records, watermark) sends, written straight into one buffer (no JSON tree):
    // {"source":"imessage","client":client,"records":[…],"watermark":watermark}. Pure, so any
    // thread may call it. No value when a text is not valid UTF-8 (which the SQLite layer never
    // hands over); ingest(records, …) then fails as it always did.
    static std::optional<EncodedJSON> encodePayload(const std::vector<tern::MessageRecord>& records,
                                                    std::int64_t watermark,
                                                    const std::string& client);

    // The largest handle digest read: it holds a match key for every handle the account knows,
    // about twenty bytes each, so this leaves room for hundreds of thousands of them.
    static constexpr qint64 handleDigestAnswerLimit = 8 * 1024 * 1024;

    // POST /api/v1/context/handle-digest with {}; duplicates among the hints collapse. Its answer
    // may run to handleDigestAnswerLimit; the other calls keep the API client's limit.
    QCoro::Task<std::unordered_set<std::string>>
    fetchKnownHandleHints(std::stop_token stop = {}) const;

    // The digest's "data": an object whose "hints" is an array of texts. Throws
    // tern::DecodingError otherwise.
    static std::unordered_set<std::string> decodeKnownHandleHints(const nlohmann::json& data);

    // POST /api/v1/context/diagnostics with {"client", "lines"}. Best effort: every failure is
    // dropped without a trace, so a diagnostics outage never touches a scan.
    QCoro::Task<void> sendDiagnostics(std::vector<std::string> lines,
                                      std::stop_token stop = {}) const;

    // "mac/" + the short version string; the backend keys on this form. Read afresh each call.
    static QString clientIdentifier();

private:
    static QCoro::Task<void> postDiagnostics(APIClient api, nlohmann::ordered_json payload,
                                             std::stop_token stop);

    APIClient m_api;
};

} // namespace vuvo
