// Which thread frees a batch once the backend has acknowledged it. This program replaces the
// sized operator delete to see the frees of one block size, so it is a program of its own.

#include "VuvoVuvad/collection/CollectorService.h"
#include "tests/app/collection/CollectorServiceFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define VUVO_COUNTS_FREES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUVO_COUNTS_FREES 0
#endif
#endif
#ifndef VUVO_COUNTS_FREES
#define VUVO_COUNTS_FREES 1
#endif

namespace {

// Every message text of the test has this length, so its string is a block of this size plus
// its terminator, a size nothing else in the scan allocates.
constexpr std::size_t textLength = 3001;

std::atomic<bool> g_counting{false};
std::atomic<std::thread::id> g_mainThread{};
std::atomic<int> g_freedOnMain{0};
std::atomic<int> g_freedElsewhere{0};

} // namespace

#if VUVO_COUNTS_FREES
namespace {
constexpr std::size_t textBlock = textLength + 1;
} // namespace

// The default operator new takes its memory from malloc, so free gives it back.
void operator delete(void* pointer, std::size_t size) noexcept {
    if (size == textBlock && g_counting.load(std::memory_order_relaxed)) {
        if (std::this_thread::get_id() == g_mainThread.load(std::memory_order_relaxed)) {
            g_freedOnMain.fetch_add(1, std::memory_order_relaxed);
        } else {
            g_freedElsewhere.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::free(pointer);
}

// Replaced with it, as a program that replaces one of the pair must.
void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
#endif

namespace vuvo::testing {
namespace {

class MemoryTest : public CollectorServiceTest {};

TEST_F(MemoryTest, TheRecordsOfAcknowledgedBatchesAreFreedOnAWorkerNotOnTheMainThread) {
    if (!VUVO_COUNTS_FREES) {
        GTEST_SKIP() << "the sanitizer's allocator owns operator delete in this build";
    }
    constexpr int messages = 1200;
    const std::int64_t handle = addHandle("+15550100001");
    const std::int64_t chat = addChat({handle});
    database().execute("BEGIN");
    for (int index = 0; index < messages; ++index) {
        tern::testing::MessagesDatabaseBuilder::Message message;
        std::string text = "message " + std::to_string(index) + " ";
        text.resize(textLength, 'x');
        message.text = std::move(text);
        message.handleID = handle;
        message.chatIDs = {chat};
        database().addMessage(message);
    }
    database().execute("COMMIT");

    g_mainThread.store(std::this_thread::get_id());
    g_counting.store(true);
    const auto summary = scan();
    g_counting.store(false);

    ASSERT_TRUE(summary);
    EXPECT_FALSE(summary->error);
    EXPECT_EQ(summary->uploaded, messages);
    // Every record's text was freed once the scan was over; without this the count below
    // could hold because nothing was seen at all.
    EXPECT_GE(g_freedOnMain.load() + g_freedElsewhere.load(), messages);
    EXPECT_EQ(g_freedOnMain.load(), 0);
}

} // namespace
} // namespace vuvo::testing
