/*
 * Exercises the sw_mem pool through its public calls on memory the tests own, then the global heap
 * behind SW_MALLOC that sits on such a pool. Most tests share the PoolTest fixture, which gives
 * each test its own buffer and pool and destroys the pool afterwards. The walk done by
 * sw_mem_check is turned into a vector of Block values, so a test can compare whole pool states
 * before and after a call. Where a test expects a particular address back, that address follows
 * from the exact order of the allocations and frees before it.
 */
#include "swapi/swmem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "swapi/swsignal.h"

namespace {

// One live block as the check callback reports it. The defaulted equality covers site, address and
// size, so comparing two lists shows any change in the pool.
struct Block {
  std::string file;
  int line;
  uintptr_t addr;
  int size;
  bool operator==(const Block&) const = default;
};

// The lambda captures nothing, so it converts to a plain function pointer, and the vector travels
// through the user argument instead. The result keeps the order of the walk, which tests rely on
// when they index it. Each file pointer goes straight into a std::string and so must not be null;
// a block allocated without a file is expected to show up as "".
std::vector<Block> liveBlocks(sw_mem_t* pool) {
  std::vector<Block> out;
  sw_mem_check(
      pool,
      [](const char* file, int line, void* addr, int size, void* user) {
        static_cast<std::vector<Block>*>(user)->push_back(
            {file, line, reinterpret_cast<uintptr_t>(addr), size});
      },
      &out);
  return out;
}

// Addresses are compared and subtracted as integers, since the language defines neither for
// pointers into unrelated objects.
uintptr_t u(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class PoolTest : public ::testing::Test {
 protected:
  static constexpr int kAlign = 16;
  // A fatal failure here skips the test body, yet TearDown still runs and hands a null pool to
  // sw_mem_destroy, a call that the NullPool test covers too.
  void SetUp() override {
    pool_ = sw_mem_create(buf_, sizeof buf_, kAlign);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override { sw_mem_destroy(pool_); }

  // Fills the tail with blocks of `size` until the next one would not fit behind the
  // last, working the geometry out from the first two addresses.
  std::vector<void*> fill(int size) {
    // These must be the first two blocks of an empty pool: with an older block or a gap in the
    // way, their distance would not be the regular stride.
    std::vector<void*> blocks{sw_mem_alloc(pool_, size, "fill.c", 1),
                              sw_mem_alloc(pool_, size, "fill.c", 2)};
    uintptr_t stride = u(blocks[1]) - u(blocks[0]);
    // The stride is one header plus the size rounded up to kAlign. For size 100 the rounding gives
    // 112, so whatever the stride holds beyond 112 is the room of a header.
    uintptr_t headerRoom =
        stride - ((static_cast<uintptr_t>(size) + kAlign - 1) & ~uintptr_t{kAlign - 1});
    // The header lies in front of its data, so one headerRoom before the first block is where the
    // data area starts, and the pool's total size leads from there to its end.
    uintptr_t dataStart = u(blocks[0]) - headerRoom;
    uintptr_t end = dataStart + static_cast<uintptr_t>(sw_mem_getTotalSize(pool_));
    // The next block begins one stride after the last and needs just its own size behind that, not
    // a second full stride. The loop has to stop before a request that cannot be met, because a
    // full pool ends the process, as FullPoolWritesTheFatalRecord expects.
    while (u(blocks.back()) + stride + static_cast<uintptr_t>(size) <= end)
      blocks.push_back(sw_mem_alloc(pool_, size, "fill.c", static_cast<int>(blocks.size()) + 1));
    return blocks;
  }

  alignas(64) unsigned char buf_[16 * 1024];
  sw_mem_t* pool_ = nullptr;
};

TEST(PoolCreate, RejectsBadArguments) {
  alignas(64) static unsigned char buf[4096];
  // Each case spoils one argument and keeps the others usable, so a pool that is created after all
  // points to the check that let it through.
  struct Case {
    const char* name;
    void* buffer;
    int size;
    int alignment;
  } cases[] = {
      {"null buffer", nullptr, 4096, 8},      {"size 0", buf, 0, 8},
      {"negative size", buf, -1, 8},          {"alignment 3", buf, 4096, 3},
      {"alignment 0", buf, 4096, 0},          {"alignment -4", buf, 4096, -4},
      {"smaller than its header", buf, 8, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sw_mem_create(c.buffer, c.size, c.alignment), nullptr) << c.name;

  // Alignment 1 is the lowest power of two and must be accepted. The total stays below 4096
  // because the pool keeps its own header inside the caller's buffer.
  sw_mem_t* pool = sw_mem_create(buf, sizeof buf, 1);
  ASSERT_NE(pool, nullptr) << "alignment 1";
  EXPECT_GT(sw_mem_getTotalSize(pool), 0);
  EXPECT_LT(sw_mem_getTotalSize(pool), 4096);
  sw_mem_destroy(pool);
}

TEST(PoolCreate, HeaderSitsAtFirstAlignedAddressAndBlocksAreAligned) {
  alignas(64) static unsigned char buf[4096];
  for (int alignment : {1, 4, 16, 32, 64}) {
    // One byte past a 64-aligned address nothing is aligned by luck, so the pool has to skip
    // ahead. For alignment 16 the header is expected at buf + 16; for alignment 1, with 8-byte
    // pointers, at buf + 8.
    sw_mem_t* pool = sw_mem_create(buf + 1, sizeof buf - 1, alignment);
    ASSERT_NE(pool, nullptr);
    // Below the headers' own alignment the headers keep theirs.
    uintptr_t headerAlign = std::max<uintptr_t>(alignment, alignof(void*));
    EXPECT_EQ(u(pool), (u(buf + 1) + headerAlign - 1) & ~(headerAlign - 1)) << alignment;
    // Neither 3 nor 5 is a multiple of the tested alignments above 1, so b comes out aligned only
    // if the pool pads the space after a.
    void* a = sw_mem_alloc(pool, 3, nullptr, 0);
    void* b = sw_mem_alloc(pool, 5, nullptr, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(u(a) % alignment, 0u);
    EXPECT_EQ(u(b) % alignment, 0u);
    EXPECT_GE(u(b), u(a) + 3);
    EXPECT_LE(u(b) + 5, u(buf) + sizeof buf) << "the data area ends with the caller's buffer";
    sw_mem_destroy(pool);
  }
}

TEST_F(PoolTest, RecordsSiteAndTracksPeak) {
  // Longer than the pool keeps: of these 300 characters the recorded name holds the first 259.
  std::string longName(300, 'x');
  // Both kinds of path separator appear, and the recorded name is what follows the last of them,
  // "uart.c".
  void* a = sw_mem_alloc(pool_, 10, "src/drivers\\uart.c", 42);
  // Without a file the line is dropped as well, so the 7 given here is reported as 0.
  void* b = sw_mem_alloc(pool_, 0, nullptr, 7);
  void* c = sw_mem_alloc(pool_, 0, longName.c_str(), 9);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(b, c) << "size 0 still gets its own address";
  EXPECT_EQ(sw_mem_alloc(pool_, -1, "x.c", 1), nullptr);

  auto blocks = liveBlocks(pool_);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (Block{"uart.c", 42, u(a), 10}));
  EXPECT_EQ(blocks[1], (Block{"", 0, u(b), 0}));
  EXPECT_EQ(blocks[2], (Block{std::string(259, 'x'), 9, u(c), 0}));

  // With a null callback sw_mem_check still returns the peak, so it serves here as a plain query.
  int peak = sw_mem_check(pool_, nullptr, nullptr);
  sw_mem_free(pool_, c, nullptr, 0);
  EXPECT_EQ(sw_mem_check(pool_, nullptr, nullptr), peak) << "peak is a high-water mark";
  // Blocks a and b are still live at this point. The reset discards them along with the peak, so
  // older pointers into the pool no longer name a block.
  sw_mem_reset(pool_);
  EXPECT_EQ(sw_mem_check(pool_, nullptr, nullptr), 0);
  EXPECT_TRUE(liveBlocks(pool_).empty());
  EXPECT_EQ(sw_mem_alloc(pool_, 10, nullptr, 0), a) << "a reset pool starts over";
}

TEST_F(PoolTest, ReusesGapsFirstFitAndPlacesInFront) {
  auto blocks = fill(100);
  ASSERT_GE(blocks.size(), 10u);
  // Taken with the tail full. Everything below goes into gaps under the last block, so this value
  // has to hold to the end of the test.
  const int peak = sw_mem_check(pool_, nullptr, nullptr);
  const uintptr_t last = u(blocks.back());

  // Two gaps: the lower one is taken first, then the next.
  sw_mem_free(pool_, blocks[5], nullptr, 0);
  // Freed after block 5 though it lies lower, so getting it back first shows that address order
  // decides, not the order of the frees.
  sw_mem_free(pool_, blocks[2], nullptr, 0);
  EXPECT_EQ(sw_mem_alloc(pool_, 100, "g.c", 1), blocks[2]);
  // A smaller request takes the start of the gap, so it gets the address of the old 100-byte
  // block.
  EXPECT_EQ(sw_mem_alloc(pool_, 60, "g.c", 2), blocks[5]);

  // A freed block in front of the search cursor is found again; so is the front.
  sw_mem_free(pool_, blocks[1], nullptr, 0);
  EXPECT_EQ(sw_mem_alloc(pool_, 100, "g.c", 3), blocks[1]);
  sw_mem_free(pool_, blocks[0], nullptr, 0);
  EXPECT_EQ(sw_mem_alloc(pool_, 100, "front.c", 4), blocks[0]);
  auto live = liveBlocks(pool_);
  EXPECT_EQ(live.front().file, "front.c") << "the block at the front is first in the list";

  // Two neighbours freed together make one gap for a larger block.
  sw_mem_free(pool_, blocks[3], nullptr, 0);
  sw_mem_free(pool_, blocks[4], nullptr, 0);
  // The merged gap spans two strides, that is two headers and 2 * 112 bytes. The new block needs
  // one header and 208 bytes, 200 rounded up to 16, so it fits where neither gap alone would be
  // expected to hold it.
  EXPECT_EQ(sw_mem_alloc(pool_, 200, "g.c", 5), blocks[3]);

  // A gap too small for one request stays findable for a later, smaller one.
  sw_mem_free(pool_, blocks[1], nullptr, 0);
  sw_mem_free(pool_, blocks[7], nullptr, 0);
  sw_mem_free(pool_, blocks[8], nullptr, 0);
  // The search meets the single gap at block 1 first and has to pass over it to reach the double
  // one at 7. The next request then checks that the passed gap was not forgotten.
  EXPECT_EQ(sw_mem_alloc(pool_, 200, "g.c", 6), blocks[7]);
  EXPECT_EQ(sw_mem_alloc(pool_, 100, "g.c", 7), blocks[1]);

  live = liveBlocks(pool_);
  EXPECT_EQ(live.back().addr, last) << "gap reuse leaves the last block";
  EXPECT_EQ(sw_mem_check(pool_, nullptr, nullptr), peak) << "and the peak";
  // Blocks were placed in gaps out of order, yet the list must stay sorted by address, because a
  // gap is the distance between list neighbours.
  for (size_t i = 1; i < live.size(); ++i) EXPECT_LT(live[i - 1].addr, live[i].addr);
}

TEST_F(PoolTest, ForeignAndDoubleFreeChangeNothing) {
  void* a = sw_mem_alloc(pool_, 32, "a.c", 1);
  void* b = sw_mem_alloc(pool_, 32, "b.c", 2);
  int onStack = 0;
  auto before = liveBlocks(pool_);
  sw_mem_free(pool_, &onStack, nullptr, 0);
  // An address inside a live block is not the start of one, so it must be ignored just like the
  // stack address and null.
  sw_mem_free(pool_, static_cast<char*>(a) + 1, nullptr, 0);
  sw_mem_free(pool_, nullptr, nullptr, 0);
  EXPECT_EQ(liveBlocks(pool_), before);

  sw_mem_free(pool_, a, nullptr, 0);
  auto afterOne = liveBlocks(pool_);
  // By now no live block starts at this address, so the second free has to leave b and the list
  // alone.
  sw_mem_free(pool_, a, nullptr, 0);
  EXPECT_EQ(liveBlocks(pool_), afterOne);
  ASSERT_EQ(afterOne.size(), 1u);
  EXPECT_EQ(afterOne[0].addr, u(b));
}

TEST_F(PoolTest, ReallocInPlaceOrMoved) {
  char* a = static_cast<char*>(sw_mem_alloc(pool_, 16, "a.c", 1));
  char* b = static_cast<char*>(sw_mem_alloc(pool_, 16, "b.c", 2));
  std::memcpy(a, "0123456789abcdef", 16);
  std::memcpy(b, "B", 2);

  EXPECT_EQ(sw_mem_realloc(pool_, a, 8, "a.c", 3), a) << "shrink stays";
  // The space was laid out for 16 bytes and the shrink to 8 did not move b, so growing back to 16
  // still ends before b's header.
  EXPECT_EQ(sw_mem_realloc(pool_, a, 16, "a.c", 4), a) << "room up to the next header";
  EXPECT_EQ(sw_mem_realloc(pool_, b, 4000, "b.c", 5), b) << "the last block grows into the tail";

  // Block b sits right behind a, so 2000 bytes cannot be had in place. The block has to move and
  // take its 16 bytes along.
  char* moved = static_cast<char*>(sw_mem_realloc(pool_, a, 2000, "a.c", 6));
  ASSERT_NE(moved, nullptr);
  EXPECT_NE(moved, a);
  EXPECT_EQ(std::memcmp(moved, "0123456789abcdef", 16), 0);
  auto live = liveBlocks(pool_);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0], (Block{"b.c", 2, u(b), 4000}));
  EXPECT_EQ(live[1], (Block{"a.c", 6, u(moved), 2000}));

  EXPECT_EQ(sw_mem_realloc(pool_, moved, -1, "a.c", 7), nullptr);
  EXPECT_EQ(liveBlocks(pool_).size(), 2u) << "a refused realloc keeps the block";

  int foreign = 0;
  // A pointer the pool does not know, like null, is treated as a request for a new block. The two
  // calls raise the count from 2 to 4.
  void* fresh = sw_mem_realloc(pool_, &foreign, 8, "f.c", 8);
  EXPECT_NE(fresh, nullptr);
  void* viaNull = sw_mem_realloc(pool_, nullptr, 8, "n.c", 9);
  EXPECT_NE(viaNull, nullptr);
  EXPECT_EQ(liveBlocks(pool_).size(), 4u);
}

TEST_F(PoolTest, CallocAndStrdup) {
  void* p = sw_mem_alloc(pool_, 4000, nullptr, 0);
  // The bytes are dirtied first so that zeros found later can come only from calloc clearing them.
  // That needs the same room to be handed out again, which the assertion on z makes sure of.
  std::memset(p, 0xAA, 4000);
  sw_mem_free(pool_, p, nullptr, 0);
  auto* z = static_cast<unsigned char*>(sw_mem_calloc(pool_, 4000, nullptr, 0));
  ASSERT_EQ(z, p) << "the same room, still holding the old bytes";
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(z[i], 0) << i;

  char* s = sw_mem_strdup(pool_, "modem", "s.c", 1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "modem");
  // Five letters and the terminating zero make 6 bytes.
  EXPECT_EQ(liveBlocks(pool_).back().size, 6);
  EXPECT_EQ(sw_mem_strdup(pool_, nullptr, "s.c", 2), nullptr);
}

TEST(PoolBadInput, NullPool) {
  EXPECT_EQ(sw_mem_alloc(nullptr, 1, nullptr, 0), nullptr);
  EXPECT_EQ(sw_mem_calloc(nullptr, 1, nullptr, 0), nullptr);
  EXPECT_EQ(sw_mem_strdup(nullptr, "x", nullptr, 0), nullptr);
  EXPECT_EQ(sw_mem_realloc(nullptr, nullptr, 1, nullptr, 0), nullptr);
  // A missing pool gives -1, which keeps it apart from an empty pool, whose peak is 0.
  EXPECT_EQ(sw_mem_check(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(sw_mem_getTotalSize(nullptr), -1);
  // These three return nothing; the check is that they come back at all.
  sw_mem_free(nullptr, nullptr, nullptr, 0);
  sw_mem_reset(nullptr);
  sw_mem_destroy(nullptr);
}

TEST_F(PoolTest, ConcurrentUseKeepsBlocksApart) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        // Sizes run from 8 to 207 and differ between threads: t = 1 and i = 2 give 8 + 27 = 35.
        // Each thread holds one block at a time, so the four together stay far below the 16 KB
        // buffer.
        int size = 8 + (i * 7 + t * 13) % 200;
        auto* p = static_cast<unsigned char*>(sw_mem_alloc(pool_, size, "t.c", t));
        ASSERT_NE(p, nullptr);
        // Each thread writes its own value, t + 1, and yields before reading it back. If two live
        // blocks overlapped, a thread could find another's value in its own block.
        std::memset(p, t + 1, static_cast<size_t>(size));
        std::this_thread::yield();
        for (int k = 0; k < size; ++k) ASSERT_EQ(p[k], t + 1);
        sw_mem_free(pool_, p, nullptr, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(liveBlocks(pool_).empty());
}

// A pool whose buffer spans 0x80000000, where a 32-bit address turns negative
// as a signed number: the room behind the last block and the gaps between blocks
// must still be measured right across that line.
TEST(PoolAddresses, BufferAcrossTheSignBitOfA32BitAddress) {
  // The line lies 0x10000 bytes above the base, exactly halfway through the 0x20000 bytes mapped.
  constexpr uintptr_t kBase = 0x7fff0000, kLength = 0x20000, kLine = 0x80000000;
  void* map = mmap(reinterpret_cast<void*>(kBase), kLength, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and may map
  // elsewhere, so success alone is not enough. Such a mapping has to be released before the skip.
  if (map == MAP_FAILED || u(map) != kBase) {
    if (map != MAP_FAILED) munmap(map, kLength);
    GTEST_SKIP() << "the addresses around 0x80000000 are taken in this process";
  }
  sw_mem_t* pool = sw_mem_create(map, static_cast<int>(kLength), 16);
  ASSERT_NE(pool, nullptr);
  const uintptr_t end = kBase + kLength;

  // Behind the last block, up to the end above the line.
  constexpr int kSize = 4000;
  std::vector<void*> blocks{sw_mem_alloc(pool, kSize, "a.c", 1), sw_mem_alloc(pool, kSize, "a.c", 2)};
  ASSERT_TRUE(blocks[0] && blocks[1]);
  const uintptr_t stride = u(blocks[1]) - u(blocks[0]);
  while (u(blocks.back()) + stride + kSize <= end) {
    void* p = sw_mem_alloc(pool, kSize, "a.c", 3);
    ASSERT_NE(p, nullptr) << "block " << blocks.size();
    blocks.push_back(p);
  }
  // Both assertions make sure that the blocks really lie on either side of the line; the search
  // for the crossing pair below would otherwise run past the vector.
  ASSERT_LT(u(blocks.front()), kLine);
  ASSERT_GT(u(blocks.back()), kLine);

  // A gap that begins below the line and ends above it.
  size_t across = 0;
  while (u(blocks[across + 1]) < kLine) ++across;
  // Here across is the last block that starts below the line, and its successor starts at or above
  // it.
  sw_mem_free(pool, blocks[across], nullptr, 0);
  sw_mem_free(pool, blocks[across + 1], nullptr, 0);
  // The largest size that fits without touching the next block's padding: from the start of the
  // first freed block, one stride plus kSize ends exactly where the second one's data ended.
  void* big = sw_mem_alloc(pool, kSize + static_cast<int>(stride), "b.c", 4);
  EXPECT_EQ(big, blocks[across]);
  ASSERT_LT(u(big), kLine);
  EXPECT_GT(u(big) + kSize + stride, kLine);

  // The gap in front of the first block, measured from the start of the data area.
  sw_mem_free(pool, blocks[0], nullptr, 0);
  EXPECT_EQ(sw_mem_alloc(pool, kSize, "c.c", 5), blocks[0]);

  // The pool's header lives inside the mapping, so the pool has to go before the memory does.
  sw_mem_destroy(pool);
  munmap(map, kLength);
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, FullPoolWritesTheFatalRecord) {
  // The threadsafe style runs the statement in a freshly started process, where the fixture builds
  // its pool again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A request as large as the whole buffer can never fit, since the pool's header already takes
  // part of it. The process must end with code 1 and leave the message on stderr.
  EXPECT_EXIT(sw_mem_alloc(pool_, sizeof buf_, "big.c", 1), ::testing::ExitedWithCode(1),
              "sorry, alloc memory fail, because 0x[0-9a-f]+ memory container is full!!!");
}

// The global pool and the pool-or-system rule behind SW_MALLOC and friends.
TEST(GlobalHeap, DriverAllocationsFollowThePool) {
  // The test needs a process in which no global heap is set up yet, and it leaves the handle null
  // again at its end.
  ASSERT_EQ(g_hSwHeap, nullptr);
  EXPECT_EQ(sw_heap_check(nullptr, nullptr), -1);
  EXPECT_EQ(sw_heap_getTotalSize(), -1);
  void* sys = SW_MALLOC(64);
  ASSERT_NE(sys, nullptr);
  SW_FREE(sys);  // the system allocator's block (ASan would catch a mix-up)

  alignas(64) static unsigned char heap[64 * 1024];
  ASSERT_EQ(sw_heap_init(heap, sizeof heap, 8), 1);
  ASSERT_NE(g_hSwHeap, nullptr);
  EXPECT_GT(sw_heap_getTotalSize(), 0);

  // Later counts and indexes are relative to this number, so the test does not depend on what the
  // heap itself has allocated.
  const int before = static_cast<int>(liveBlocks(g_hSwHeap).size());  // the pool's own mutex
  void* p = SW_MALLOC(100);
  // Names the line of the SW_MALLOC call directly above, so the two lines must stay together.
  const int line = __LINE__ - 1;
  auto* z = static_cast<unsigned char*>(SW_CALLOC(50));
  sw_signal_t* sig = sw_signal_create();
  ASSERT_TRUE(p && z && sig);
  EXPECT_GE(u(p), u(heap));
  EXPECT_LT(u(p), u(heap) + sizeof heap);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(z[i], 0);

  auto live = liveBlocks(g_hSwHeap);
  // Three new blocks: the 100 bytes, the 50 bytes and the signal, whose creation draws one block
  // from the same heap.
  ASSERT_EQ(static_cast<int>(live.size()), before + 3);
  EXPECT_EQ(live[before], (Block{"swmem_test.cpp", line, u(p), 100}));
  EXPECT_EQ(live[before + 2].file, "swsignal.cpp");

  // All three go back while the heap still exists, so that the count can be compared before
  // sw_heap_exit drops the handle.
  sw_signal_destroy(sig);
  SW_FREE(z);
  SW_FREE(p);
  EXPECT_EQ(static_cast<int>(liveBlocks(g_hSwHeap).size()), before);
  sw_heap_exit();
  EXPECT_EQ(g_hSwHeap, nullptr);
  EXPECT_EQ(sw_heap_init(nullptr, 100, 8), 0);
  EXPECT_EQ(g_hSwHeap, nullptr);
}

}  // namespace
