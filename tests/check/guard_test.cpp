// The guard pages behind zantrel_check engine: the first byte read or written past a
// buffer's end is caught and counted, the code goes on, nothing inside the buffer counts,
// and buffers on several threads are told apart.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "host.h"

namespace {

using zcheck::GuardedBuffer;
using zcheck::GuardTrap;

// The volatile access keeps the compiler from dropping a store that nothing reads, so the memory
// is really touched.
void WriteAt(const GuardedBuffer& b, size_t offset) { static_cast<volatile unsigned char*>(b.data())[offset] = 0x5A; }
unsigned char ReadAt(const GuardedBuffer& b, size_t offset) {
    return static_cast<volatile unsigned char*>(b.data())[offset];
}

TEST(GuardedBufferTest, EveryByteInsideIsUsableAndCountsNothing) {
    GuardTrap trap;
    // The sizes lie on, just below and just above 4096, where an end-aligned buffer gains another
    // page; 245760 is 60 times 4096.
    for (size_t size : {size_t{1}, size_t{12}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{245760}}) {
        GuardedBuffer b(size, 0xA5);
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(ReadAt(b, 0), 0xA5);
        WriteAt(b, 0);
        WriteAt(b, size - 1);
        EXPECT_EQ(ReadAt(b, size - 1), 0x5A);
        EXPECT_FALSE(b.Overrun()) << size;
    }
}

TEST(GuardedBufferTest, AWriteOrReadPastTheEndIsCaughtWithItsOffsetAndGoesOn) {
    GuardTrap trap;
    // The field past counts from the first byte after the end: {12, 11, true} writes at offset 23,
    // the last byte of a second 12-byte record.
    const struct {
        size_t size;
        size_t past;
        bool write;
    } cases[] = {{12, 0, true}, {12, 11, true}, {245760, 0, true}, {32, 8, false}, {4096, 100, false}};
    for (const auto& c : cases) {
        GuardedBuffer b(c.size);
        if (c.write) {
            WriteAt(b, c.size + c.past);
            WriteAt(b, c.size + c.past + 1);  // the page stays open for the rest of the call
        } else {
            EXPECT_EQ(ReadAt(b, c.size + c.past), 0);
        }
        EXPECT_TRUE(b.Overrun()) << c.size << " +" << c.past;
        // The second write, one byte further on, does not replace the offset recorded first.
        EXPECT_EQ(b.FirstOverrun(), c.past);
        // Rearming clears the record and closes the page again; without that the next write would
        // go through unseen and could not report offset 3.
        b.Rearm();
        EXPECT_FALSE(b.Overrun());
        WriteAt(b, c.size + 3);
        EXPECT_EQ(b.FirstOverrun(), 3u);
    }
}

TEST(GuardedBufferTest, OverrunsOnSeveralThreadsAreToldApart) {
    GuardTrap trap;
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<GuardedBuffer>> buffers;
    for (int i = 0; i < kThreads; ++i) buffers.push_back(std::make_unique<GuardedBuffer>(12 * 1024));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes while threads run. Odd
        // threads write i bytes past their own buffer, so a mix-up between buffers shows as a
        // wrong offset.
        threads.emplace_back([&, i] {
            if (i % 2 == 1) WriteAt(*buffers[static_cast<size_t>(i)], 12 * 1024 + static_cast<size_t>(i));
        });
    }
    // Joining first means that every overrun has been recorded before the buffers are examined.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(buffers[static_cast<size_t>(i)]->Overrun(), i % 2 == 1) << i;
        if (i % 2 == 1) {
            EXPECT_EQ(buffers[static_cast<size_t>(i)]->FirstOverrun(), static_cast<size_t>(i));
        }
    }
}

TEST(GuardedBufferTest, AFaultElsewhereIsNotSwallowed) {
    // The statement runs in a child process, so the crash does not end the test program. The null
    // address belongs to no guarded buffer, and the trap must let that fault kill the process.
    EXPECT_DEATH(
        {
            GuardTrap trap;
            GuardedBuffer b(16);
            *static_cast<volatile int*>(nullptr) = 1;
        },
        "");
}

}  // namespace
