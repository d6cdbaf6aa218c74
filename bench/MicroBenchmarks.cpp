// vuvo-bench-micro: the per-row pieces of a collection walk, one at a time, so a change to one of
// them can be judged without a whole-history run.

#include "core/messages/AttributedBodyDecoder.h"
#include "core/messages/Handle.h"
#include "core/messages/HandleNormalizer.h"
#include "core/messages/MessageRecord.h"
#include "tests/support/TypedStreamBlob.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

std::string textOfLength(std::size_t length) {
    std::string text;
    while (text.size() < length) {
        text += "Running late, see you at the station ";
    }
    text.resize(length);
    return text;
}

void decodeTypedStream(benchmark::State& state) {
    const tern::Bytes blob =
        tern::testing::typedStreamBlob(textOfLength(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tern::AttributedBodyDecoder::decode(blob));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob.size()));
}
// 40 bytes uses the short length form, 200 the long one.
BENCHMARK(decodeTypedStream)->Arg(40)->Arg(200);

void matchHint(benchmark::State& state, const char* raw) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tern::HandleNormalizer::matchHint(tern::Handle::classify(raw)));
    }
}
BENCHMARK_CAPTURE(matchHint, e164Phone, "+12015550142");
BENCHMARK_CAPTURE(matchHint, formattedPhone, "+1 (201) 555-0142");
BENCHMARK_CAPTURE(matchHint, email, "Ada.Abbot@Example.COM ");

tern::MessageRecord sampleRecord(std::size_t participants, std::size_t bodyLength) {
    tern::MessageRecord record{};
    record.guid = "7A5AD670-C516-45DB-ADC3-B08F86785990";
    record.rowID = 500000;
    record.chatGUID = "iMessage;+;chat572150512362907706";
    for (std::size_t i = 0; i < participants; ++i) {
        record.participants.push_back("+1201555010" + std::to_string(i));
    }
    record.senderHandle = record.participants.front();
    record.service = "iMessage";
    record.sentAt = tern::Date(std::chrono::seconds(1700000000));
    record.isGroupThread = participants > 1;
    record.body = textOfLength(bodyLength);
    return record;
}

// What vuvo-collect pays per record on top of the collector.
void recordJSON(benchmark::State& state) {
    const tern::MessageRecord record = sampleRecord(static_cast<std::size_t>(state.range(0)),
                                                    static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(record.toJSON().dump());
    }
}
BENCHMARK(recordJSON)->Args({1, 60})->Args({6, 60})->Args({1, 300});

// The two halves of recordJSON: building the JSON value, and writing it out.
void recordToJSONOnly(benchmark::State& state) {
    const tern::MessageRecord record = sampleRecord(1, 60);
    for (auto _ : state) {
        benchmark::DoNotOptimize(record.toJSON());
    }
}
BENCHMARK(recordToJSONOnly);

void recordDumpOnly(benchmark::State& state) {
    const auto json = sampleRecord(1, 60).toJSON();
    for (auto _ : state) {
        benchmark::DoNotOptimize(json.dump());
    }
}
BENCHMARK(recordDumpOnly);

} // namespace

BENCHMARK_MAIN();
