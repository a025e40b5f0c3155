/*
 * Tests Array, Queue, MemoryBuffer and MappedRingBuffer: growth steps, out-of-bounds access
 * through a Dummy element with a logged error, refusal when growth is off, and adding an element
 * taken from the container itself while it reallocates. LogCapture sends the log to a temporary
 * file so that messages can be matched. Tracked keeps a set of live instances, so a copy made from
 * an element that was already destroyed shows up as a StaleReads count instead of going unnoticed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Base/Container/Array.h"
#include "Base/Container/MappedRingBuffer.h"
#include "Base/Container/MemoryBuffer.h"
#include "Base/Container/Queue.h"
#include "Base/Log.h"
#include "Base/String.h"
#include "Support/Peers.h"

namespace {
// Captures what the containers log into a temporary log file.
class LogCapture {
public:
    // Timestamps are turned off so lines can be matched exactly; path_ is built from dir_, which
    // works only because dir_ is declared first.
    LogCapture() : path_(dir_.Path() + "/container.log")
    {
        OpenLog(path_.c_str());
        LogTimestamps = false;
    }
    ~LogCapture() { CloseLog(); }
    std::string Text() const
    {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // A folder of its own: other test processes log beside this one.
    TestPeers::TempFolder dir_;
    std::string path_;
};
// An element that knows whether the one it copies from still exists, so that a
// container reading a released element is caught without a sanitizer.
struct Tracked {
    // A function-local static set of addresses: every constructor adds this and the destructor
    // removes it.
    static std::set<const Tracked*>& Live()
    {
        static std::set<const Tracked*> live;
        return live;
    }
    static int StaleReads;
    int Value = 0;

    Tracked(int value = 0) : Value(value) { Live().insert(this); }
    // Copying and assignment both go through Read, so a source that was already destroyed is
    // counted instead of read.
    Tracked(const Tracked& other) : Value(Read(other)) { Live().insert(this); }
    Tracked& operator=(const Tracked& other)
    {
        Value = Read(other);
        return *this;
    }
    ~Tracked() { Live().erase(this); }

    // An address missing from the live set counts as a stale read and yields -1, which also leaves
    // the copied Value wrong.
    static int Read(const Tracked& other)
    {
        if (Live().count(&other)) return other.Value;
        ++StaleReads;
        return -1;
    }
};
int Tracked::StaleReads = 0;
}  // namespace

TEST(Array, OutOfBoundsYieldsDummy)
{
    LogCapture log;
    Array<int> a;
    a.Add(1);
    a.Add(2);
    a.Add(3);
    // Index 3 equals the count, so the write lands in Dummy and the array is unchanged; the log
    // records index and count as 3 / 3.
    a[3] = 99;
    EXPECT_EQ(a.Dummy, 99);
    EXPECT_EQ(a.Count(), 3u);
    EXPECT_EQ(a[2], 3);
    // An index wrapped from -1 is out of bounds too and must go to Dummy as well.
    a[static_cast<uint32_t>(-1)];
    EXPECT_NE(log.Text().find("Access out of bounds: 3 / 3\n"), std::string::npos);
}

TEST(Array, GrowthRule)
{
    // Worked numbers: the ninth Add into capacity 8 gives 16, the seventeenth gives 24, and every
    // earlier element keeps its value.
    Array<int> a(8);
    for (int i = 0; i < 9; ++i) a.Add(i);
    EXPECT_EQ(a.Capacity, 16u);
    for (int i = 9; i < 17; ++i) a.Add(i);
    EXPECT_EQ(a.Capacity, 24u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(a[i], i);

    Array<uint8_t> bytes;
    // Asking a default array for 20 elements ends with capacity 40; with the true argument the new
    // elements read as zero.
    uint8_t* p = bytes.AddN(20, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes.Capacity, 40u);
    EXPECT_EQ(bytes.Count(), 20u);
    EXPECT_EQ(p[19], 0);
}

TEST(Array, GrowthMovesElements)
{
    Array<String> a(8);
    for (int i = 0; i < 8; ++i) a.Add(String("item %d", i));
    const char* first = a[0].CStr();
    const char* last = a[7].CStr();
    a.Add(String("item 8"));
    ASSERT_EQ(a.Capacity, 16u);
    // Moved strings keep their storage; a copy would have taken new storage.
    EXPECT_EQ(a[0].CStr(), first);
    EXPECT_EQ(a[7].CStr(), last);
    // Reserving 100 grows again and still moves, so the first string keeps its storage.
    EXPECT_TRUE(a.Reserve(100));
    EXPECT_EQ(a[0].CStr(), first);
    EXPECT_STREQ(a[8].CStr(), "item 8");
}

// Each container is handed one of its own elements just when it must release
// the storage that element lives in.
TEST(Containers, TakeTheirOwnElementWhileGrowing)
{
    Tracked::StaleReads = 0;
    {
        Array<Tracked> a(8);
        for (int i = 0; i < 8; ++i) a.Add(Tracked(i + 1));
        // The array is full at 8, so a[0] must be copied before the old storage is released; a[8]
        // then reads 1.
        ASSERT_TRUE(a.Add(a[0]));
        // Now 9 of 16 are used, so this add needs no growth.
        ASSERT_TRUE(a.Add(a[8]));
        EXPECT_EQ(a.Capacity, 16u);
        EXPECT_EQ(a[8].Value, 1);
        EXPECT_EQ(a[9].Value, 1);
        EXPECT_EQ(a[7].Value, 8);

        Array<String> strings;
        for (int i = 0; i < 8; ++i) strings.Add(String("text %d", i));
        ASSERT_TRUE(strings.Add(strings[3]));
        EXPECT_STREQ(strings[8].CStr(), "text 3");
    }
    {
        Queue<Tracked> q(64);
        // Three enqueues and dequeues move the read position so the stored elements wrap; 32 more
        // fill the starting capacity, and enqueuing Peek(0) forces growth to 64 while the argument
        // still lives in the old ring.
        for (int i = 0; i < 3; ++i) q.Enqueue(Tracked(-1));
        for (int i = 0; i < 3; ++i) q.Dequeue();
        for (int i = 0; i < 32; ++i) q.Enqueue(Tracked(i + 1));
        ASSERT_TRUE(q.Enqueue(q.Peek(0)));
        EXPECT_EQ(q.Capacity, 64u);
        EXPECT_EQ(q.Peek(32).Value, 1);
        EXPECT_EQ(q.Peek(31).Value, 32);

        Queue<String> strings(64);
        for (int i = 0; i < 32; ++i) strings.Enqueue(String("text %d", i));
        ASSERT_TRUE(strings.Enqueue(strings.Peek(5)));
        EXPECT_STREQ(strings.Peek(32).CStr(), "text 5");
    }
    // No copy in either container read a destroyed element.
    EXPECT_EQ(Tracked::StaleReads, 0);

    MemoryBuffer b(16);
    ASSERT_TRUE(b.Write("0123456789abcdef", 16));
    // All 16 bytes are used, so writing from Start forces growth while the source is the old
    // storage; capacity ends at 64.
    ASSERT_TRUE(b.Write(b.Start, 16));
    EXPECT_EQ(b.Capacity, 64u);
    ASSERT_TRUE(b.Write(b.Start + 10, 8));  // within the free room, no growth
    // Worked example: 16 + 16 + 8 = 40 bytes are in use, the last 8 copied from offset 10 as
    // abcdef01; writing those 40 again needs 80, so capacity goes from 64 to 128 and the content
    // is the 40 bytes twice.
    ASSERT_TRUE(b.Write(b.Start, 40));
    EXPECT_EQ(b.Capacity, 128u);
    std::string expected = "0123456789abcdef0123456789abcdefabcdef01";
    expected += expected;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Start), b.WrittenSize()), expected);
}

TEST(Array, FixedArrayRefusesGrowth)
{
    Array<int> a(2);
    // With growth off, every way of adding room fails once capacity 2 is full.
    a.CanGrow = false;
    EXPECT_TRUE(a.Add(1));
    EXPECT_TRUE(a.Add(2));
    EXPECT_FALSE(a.Add(3));
    EXPECT_EQ(a.AddN(1, false), nullptr);
    EXPECT_FALSE(a.Reserve(4));
}

// Room is counted from the elements in use, and grows to exactly what is asked.
TEST(Array, ReserveRoomCountsFromTheElementsInUse)
{
    Array<int> a(4);
    a.Add(1);
    a.Add(2);
    // Two are used, so room for 2 fits capacity 4; room for 5 needs 2 + 5 = 7 and grows to exactly
    // 7.
    EXPECT_TRUE(a.ReserveRoom(2));
    EXPECT_EQ(a.Capacity, 4u);
    EXPECT_TRUE(a.ReserveRoom(5));
    EXPECT_EQ(a.Capacity, 7u);
    EXPECT_EQ(a[1], 2);
    // The count plus UINT32_MAX does not fit, so the request is refused.
    EXPECT_FALSE(a.ReserveRoom(UINT32_MAX));
    a.CanGrow = false;
    // Growth off: 2 + 5 = 7 fits the current capacity, 2 + 6 = 8 does not.
    EXPECT_TRUE(a.ReserveRoom(5));
    EXPECT_FALSE(a.ReserveRoom(6));
}

TEST(Array, StringsSurviveGrowthAndClear)
{
    Array<String> a;
    for (int i = 0; i < 20; ++i) a.Add(String("item %d", i));
    EXPECT_STREQ(a[19].CStr(), "item 19");
    // Reserving fewer than the 20 in use keeps every element.
    EXPECT_TRUE(a.Reserve(5));
    EXPECT_STREQ(a[0].CStr(), "item 0");
    uint32_t capacity = a.Capacity;
    // Clear drops the elements but keeps the storage.
    a.Clear();
    EXPECT_EQ(a.Count(), 0u);
    EXPECT_EQ(a.Capacity, capacity);
    a.Add(String("again"));
    EXPECT_STREQ(a[0].CStr(), "again");
    a.RemoveLast();
    // RemoveLast on an empty array leaves the count at 0.
    a.RemoveLast();
    EXPECT_EQ(a.Count(), 0u);
}

TEST(Queue, Capacities)
{
    struct Case {
        uint32_t max;
        uint32_t expected;
    };
    // The maximum is raised: 1000 becomes 1024, 33 becomes 64, and anything up to 32 becomes 32;
    // the starting capacity is 32 in each case.
    for (Case c : {Case {1024, 1024}, Case {1000, 1024}, Case {0, 32}, Case {5, 32}, Case {33, 64}}) {
        Queue<int> q(c.max);
        EXPECT_EQ(q.MaxCapacity, c.expected) << c.max;
        EXPECT_EQ(q.Capacity, 32u);
    }
}

TEST(Queue, GrowsKeepingOrder)
{
    Queue<int> q(1024);
    for (int i = 0; i < 5; ++i) q.Enqueue(-1);
    for (int i = 0; i < 5; ++i) q.Dequeue();  // wrap the ring before growing
    for (int i = 0; i < 33; ++i) ASSERT_TRUE(q.Enqueue(i));
    EXPECT_EQ(q.Capacity, 64u);
    // After growth the elements are laid out from index 0 in dequeue order, so ReadPos is 0 and
    // Peek(32) is the last one added.
    EXPECT_EQ(q.ReadPos, 0u);
    EXPECT_EQ(q.Peek(32), 32);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(q.Dequeue(), i);
    EXPECT_EQ(q.Count(), 0u);
}

TEST(Queue, LimitsAndErrors)
{
    LogCapture log;
    int storage[32];
    // A queue over caller storage of 32 ints cannot grow, so the 33rd enqueue fails and logs.
    Queue<int> fixed(storage);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(fixed.Enqueue(i + 1));
    EXPECT_FALSE(fixed.Enqueue(33));
    Queue<int> empty(32);
    empty.Dummy = 7;
    // An empty queue returns 0 from Dequeue and Peek, not the Dummy set to 7.
    EXPECT_EQ(empty.Dequeue(), 0);
    EXPECT_EQ(empty.Peek(0), 0);
    EXPECT_EQ(fixed.Peek(31), 32);
    std::string text = log.Text();
    // Messages are matched verbatim, spelling included.
    EXPECT_NE(text.find("ERROR: Queue is full and can't grow, can't insert more elements\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Queue is empty, can't dequeue more elements\n"), std::string::npos);
    EXPECT_NE(text.find("ERROR: Queue doesn't contain enougth entries, can't peek 0 element\n"), std::string::npos);
}

TEST(Queue, CappedGrowthStopsAtMax)
{
    Queue<int> q(64);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(q.Enqueue(i));
    // Growth stops at the maximum of 64, so the 65th element is refused.
    EXPECT_FALSE(q.Enqueue(64));
    EXPECT_EQ(q.Capacity, 64u);
}

TEST(MemoryBuffer, GrowthAndReads)
{
    MemoryBuffer b(16384);
    std::string big(20000, 'x');
    ASSERT_TRUE(b.Write(big.data(), big.size()));
    // 20000 bytes overflow 16384, so the capacity goes to 32768; Start stays 16-byte aligned.
    EXPECT_EQ(b.Capacity, 32768u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Start) % 16, 0u);
    EXPECT_EQ(b.WrittenSize(), 20000u);

    MemoryBuffer small(0);
    ASSERT_TRUE(small.Write("abc", 1));
    // From capacity 0, writing one byte gives capacity 2.
    EXPECT_EQ(small.Capacity, 2u);
    ASSERT_TRUE(small.Write("bcd", 3));
    char out[8] = {};
    // Reads return what is left when fewer bytes remain than asked: 2, then 2 of the 8 asked, then
    // 0.
    EXPECT_EQ(small.Read(out, 2), 2u);
    EXPECT_EQ(small.Read(out + 2, 8), 2u);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(small.Read(out, 1), 0u);
}

TEST(MemoryBuffer, FixedBufferRefusesToGrow)
{
    MemoryBuffer b(4);
    b.CanGrow = false;
    EXPECT_TRUE(b.Write("abcd", 4));
    // A refused write clears WriteOk and keeps the 4 bytes already written.
    EXPECT_FALSE(b.Write("e", 1));
    EXPECT_FALSE(b.WriteOk);
    EXPECT_EQ(b.WrittenSize(), 4u);
}

TEST(MappedRingBuffer, CloseOnClosedBufferDoesNothing)
{
    MappedRingBuffer ring;
    // Closing a ring that was never opened leaves View null.
    ring.Close();
    EXPECT_EQ(ring.View, nullptr);
    EXPECT_GT(GetAllocationGranularity(), 0u);
}
