// The heap: alignment, accounting, zero fill, exhaustion and tables without this node.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kernel/fatal.h"
#include "kernel/heap.h"

namespace {

// Blocks are compared as integers because void pointers allow neither subtraction nor a remainder.
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(Heap, BlocksAreAlignedAndAccountedWithTheirGaps) {
    heap_init(default_heap_table, heap_static_area());
    EXPECT_EQ(heap_size(), 31440);
    EXPECT_EQ(heap_free(), 31440);
    void* first = heap_alloc(5);
    void* second = heap_alloc(4);
    EXPECT_EQ(first, heap_static_area());
    EXPECT_EQ(address(second) - address(first), 8u);
    // The 5-byte block ends at offset 5, the next starts at 8, so 5 + 3 (gap) + 4 = 12 bytes are
    // used.
    EXPECT_EQ(heap_free(), 31440 - 12);
    EXPECT_EQ(heap_size(), 31440);
}

TEST(Heap, AlignmentFollowsTheAddressNotTheOffset) {
    // A heap that starts one byte into the area: the first block starts at the next multiple
    // of 4 in memory, and the gap counts as used.
    const HeapConfigEntry table[] = {{1, 100}, {0, 0}};
    heap_init(table, heap_static_area() + 1);
    void* block = heap_alloc(1);
    EXPECT_EQ(address(block) % 4, 0u);
    EXPECT_EQ(block, heap_static_area() + 4);
    // The block lies at area offset 4, three bytes into this heap: 3 bytes of gap plus 1 of data
    // leave 96.
    EXPECT_EQ(heap_free(), 100 - 4);
}

TEST(Heap, RecordsHoldingPointersAreAlignedForThem) {
    heap_init(default_heap_table, heap_static_area());
    heap_alloc(4);
    void** record = heap_alloc_record<void*>(2);
    EXPECT_EQ(address(record) % alignof(void*), 0u);
    // The expected use runs from the area's start to the record's end, gap included, so it holds
    // for any pointer size. With 8-byte pointers the record covers offsets 8 to 24, leaving 31416.
    EXPECT_EQ(heap_free(), 31440 - (address(record + 2) - address(heap_static_area())));
}

TEST(Heap, BlocksComeBackZeroFilled) {
    std::memset(heap_static_area(), 0xEE, HEAP_AREA_SIZE);
    heap_init(default_heap_table, heap_static_area());
    heap_alloc(3);
    auto* block = static_cast<uint8_t*>(heap_alloc(64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    // The 0xEE written before heap_init is still there, so zeroing happens per allocation and not
    // over the whole area at initialisation.
    EXPECT_EQ(block[64], 0xEE) << "filled past the block";
}

TEST(Heap, OnlyThisNodesEntryCounts) {
    const HeapConfigEntry other_first[] = {{2, 100}, {1, 200}, {0, 0}};
    heap_init(other_first, heap_static_area());
    EXPECT_EQ(heap_size(), 200);
    // The {0, 0} entry ends the table, so the entry for node 1 behind it is not reached.
    const HeapConfigEntry ended_before[] = {{2, 100}, {0, 0}, {1, 200}};
    heap_init(ended_before, heap_static_area());
    EXPECT_EQ(heap_size(), 0);
    EXPECT_EQ(heap_free(), 0);
}

TEST(Heap, NeverReachesPastTheStaticArea) {
    const HeapConfigEntry oversized[] = {{1, 60000}, {0, 0}};
    heap_init(oversized, heap_static_area() + 1000);
    // The 60000 bytes asked for are cut to what the area holds from the heap's start onward.
    EXPECT_EQ(heap_size(), HEAP_AREA_SIZE - 1000);
}

TEST(Heap, StackHeadroomCountsOnlyInsideTheArea) {
    std::memset(heap_static_area(), 0x55, HEAP_AREA_SIZE);
    heap_init(default_heap_table, heap_static_area());
    EXPECT_EQ(stack_headroom(), 0) << "the full-size heap has nothing of its own past its end";
    const HeapConfigEntry small[] = {{1, 100}, {0, 0}};
    heap_init(small, heap_static_area());
    // From one byte past the end to the end of the area.
    EXPECT_EQ(stack_headroom(), HEAP_AREA_SIZE - 100 - 1);
    // The count runs upward from offset 101 and stops at the first byte that is not 0x55: offsets
    // 101 to 999 give 899.
    heap_static_area()[1000] = 0;
    EXPECT_EQ(stack_headroom(), 1000 - 100 - 1);

    uint8_t foreign[64];
    // The same fill pattern as in the area, so only the buffer's location can make the count 0.
    std::memset(foreign, 0x55, sizeof foreign);
    heap_init(small, foreign);
    EXPECT_EQ(stack_headroom(), 0) << "memory outside the area is not counted";
}

using HeapDeathTest = ::testing::Test;

TEST_F(HeapDeathTest, ExactlyTheRemainingFreeBytesExhaustTheHeap) {
    heap_init(default_heap_table, heap_static_area());
    heap_alloc(100);
    uint16_t left = heap_free();
    // The request must be smaller than the free count, not equal to it. EXPECT_EXIT runs it in a
    // child process, so this process's heap is unchanged for the next allocation.
    EXPECT_EXIT(heap_alloc(left), ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
                "kestrel: fatal firmware error: heap exhausted: request of 31340 bytes, 31340 bytes free");
    // One byte less still fits: the last byte of the heap is never handed out.
    EXPECT_NE(heap_alloc(static_cast<uint16_t>(left - 1)), nullptr);
    EXPECT_EQ(heap_free(), 1);
}

TEST_F(HeapDeathTest, AHeapWithoutThisNodeFailsItsFirstAllocation) {
    const HeapConfigEntry no_node_one[] = {{3, 1000}, {0, 0}};
    heap_init(no_node_one, heap_static_area());
    EXPECT_EQ(heap_size(), 0);
    // Initialisation accepts a table without node 1; the fatal exit comes only with the first
    // request.
    EXPECT_EXIT(heap_alloc(1), ::testing::ExitedWithCode(FATAL_EXIT_STATUS), "request of 1 bytes, 0 bytes free");
}

}  // namespace
