// Input queues and the driver interface, over the board's own task table.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "kernel/heap.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"
#include "tests/kernel/kernel_fixture.h"

namespace {

using kernel_test::KernelFixture;

// A message to `letter` from 'a' with `content` bytes 1, 2, 3, ...
std::vector<uint8_t> message_to(char letter, uint8_t content, uint8_t first = 1) {
    // The header is five bytes: two node bytes, the receiver's letter, the sender, and the content
    // length. A message with 6 content bytes is therefore 11 bytes long. With both node bytes 0
    // their difference is 0, which delivery requires.
    std::vector<uint8_t> m = {0, 0, static_cast<uint8_t>(letter), 'a', content};
    for (uint8_t i = 0; i < content; ++i) m.push_back(static_cast<uint8_t>(first + i));
    return m;
}

uint16_t send(const std::vector<uint8_t>& m) { return send_message(m.data(), static_cast<uint16_t>(m.size())); }

using Queues = KernelFixture;

// The letters follow the node string, leaving out 'W', which has no queue and so takes no slot.
// That is why 'A' gets handle 1 although its task is second in the list.
TEST_F(Queues, HandlesAreTheSlotsInSchedulingOrder) {
    const char letters[] = {'A', 'E', 'T', 'a', 'm', 'D', 'd', 'S'};
    for (uint8_t i = 0; i < sizeof letters; ++i) {
        SCOPED_TRACE(letters[i]);
        const TaskDescriptor* task = find_task(letters[i]);
        ASSERT_NE(task, nullptr);
        // Handles count from 1, because find_slot and open_interface return 0 for failure.
        EXPECT_EQ(task->queue_handle, i + 1);
        const DriverSlot* slot = driver_slot(task->queue_handle);
        EXPECT_EQ(slot->driver, queue_driver);
        EXPECT_EQ(slot->owner, static_cast<uint8_t>(letters[i]));
        EXPECT_EQ(static_cast<ByteQueue*>(slot->rx)->size, task->queue_length);
    }
    EXPECT_EQ(find_task('W')->queue_handle, NO_QUEUE_HANDLE);
    // One more slot stays free for the Ethernet interface.
    EXPECT_EQ(driver_table_size(), 9);
    // A null driver with owner 0 describes an unclaimed slot, so this search finds the free one.
    EXPECT_EQ(find_slot(nullptr, 0), 9);
    EXPECT_EQ(open_interface(INTERFACE_TASK_QUEUE, find_task('A')), 0) << "a second queue for the same letter";
}

// Sending alone makes the task ready, with no scheduler pass in between. An interrupt event is a
// bare five-byte header whose last byte carries the event number instead of a content length.
TEST_F(Queues, AnEventMessageWakesItsTaskAndReadsBackUnchanged) {
    const uint8_t event[] = {0, 0, 'E', INTERRUPT_EVENT, 0xFC};
    EXPECT_EQ(find_task('E')->state, TASK_SLEEPING);
    EXPECT_EQ(send_message(event, sizeof event), 5);
    EXPECT_EQ(find_task('E')->state, TASK_READY);
    uint8_t buffer[32] = {};
    EXPECT_EQ(drv_read(find_task('E')->queue_handle, buffer, sizeof buffer), 5) << "a long read returns the count";
    EXPECT_EQ(std::memcmp(buffer, event, 5), 0);
    EXPECT_EQ(drv_read(find_task('E')->queue_handle, buffer, sizeof buffer), 0);

    EXPECT_EQ(send_interrupt_event('d', 7), 5);
    EXPECT_EQ(drain('d'), (std::vector<uint8_t>{0, 0, 'd', INTERRUPT_EVENT, 7}));
    // Letter 0 names no task, so nothing is queued and the result is 0.
    EXPECT_EQ(send_interrupt_event(0, 7), 0);
}

TEST_F(Queues, UndeliverableMessagesAreDroppedWithoutWaking) {
    struct Case {
        const char* what;
        std::vector<uint8_t> message;
    };
    const Case cases[] = {
        {"node bytes differ", {1, 0, 'A', 'a', 0}},
        {"node bytes differ the other way", {0, 2, 'A', 'a', 0}},
        {"no task has the letter", {0, 0, 'Z', 'a', 0}},
        {"the task has no queue", {0, 0, 'W', 'a', 0}},
        {"shorter than a header", {0, 0, 'A', 'a'}},
        {"larger than the queue", message_to('A', 65)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.message), 0);
        // Even the short message has four bytes, so index 2 exists in every case.
        if (TaskDescriptor* task = find_task(static_cast<char>(c.message[2])); task != nullptr) {
            // The check is "not ready" rather than "sleeping" because the 'W' task is polling at
            // this point.
            EXPECT_NE(task->state, TASK_READY);
            // 'W' has no queue to drain, so only its state is checked.
            if (task->queue_handle != NO_QUEUE_HANDLE) {
                EXPECT_TRUE(drain(task->name[0]).empty());
            }
        }
    }
    // Bytes 0 and 1 equal but not zero: delivered, only their difference matters.
    EXPECT_EQ(send({3, 3, 'A', 'a', 0}), 5);
}

// Each next_event call must consume a whole message, including content it does not hand out.
// Otherwise the following call would take leftover content for a header.
TEST_F(Queues, NextEventHandsOutEventsAndMessagesAndDropsTheContentBeyondWhatItKeeps) {
    const TaskDescriptor& task = *find_task('d');
    ASSERT_EQ(send(message_to('d', 6, 40)), 11);  // content longer than an event keeps
    ASSERT_EQ(send_interrupt_event('d', 7), 5);
    ASSERT_EQ(send(message_to('d', 1, 90)), 6);   // shorter than it keeps
    ASSERT_EQ(send(message_to('d', 0)), 5);
    TaskEvent event{};
    ASSERT_TRUE(next_event(task, event));
    EXPECT_EQ(event.source, 'a');
    // The code is the header's fifth byte: the full content length for a task message, here 6
    // although fewer bytes are kept, and the event number for an interrupt.
    EXPECT_EQ(event.code, 6);
    ASSERT_EQ(event.kept, TASK_EVENT_CONTENT_KEPT);
    EXPECT_EQ(event.content[0], 40);
    EXPECT_EQ(event.content[1], 41);
    ASSERT_TRUE(next_event(task, event)) << "the rest of the first message was dropped";
    EXPECT_EQ(event.source, INTERRUPT_EVENT);
    EXPECT_EQ(event.code, 7);
    // The 7 is an event number, not a length. Reading it as one would swallow bytes of the next
    // message, which the following checks expect intact.
    EXPECT_EQ(event.kept, 0);
    ASSERT_TRUE(next_event(task, event));
    EXPECT_EQ(event.code, 1);
    ASSERT_EQ(event.kept, 1);
    EXPECT_EQ(event.content[0], 90);
    ASSERT_TRUE(next_event(task, event));
    EXPECT_EQ(event.kept, 0);
    EXPECT_FALSE(next_event(task, event)) << "the queue is empty";
    EXPECT_FALSE(next_event(*find_task('W'), event)) << "a task without a queue";
}

TEST_F(Queues, AFullQueueRefusesWholeMessagesAndKeepsItsBytes) {
    // "maintenace" never reads: seven 5-byte messages fill 35 of its 37 bytes.
    for (uint8_t i = 0; i < 7; ++i) ASSERT_EQ(send({0, 0, 'm', 'a', 0}), 5);
    EXPECT_EQ(send_interrupt_event('m', 9), 0) << "only 2 bytes free";
    ByteQueue& queue = *static_cast<ByteQueue*>(driver_slot(find_task('m')->queue_handle)->rx);
    EXPECT_EQ(queue.count, 35);
    uint8_t head[5];
    // Taking one message out leaves 30 bytes queued and 7 free, so the five-byte event that was
    // just refused now fits.
    EXPECT_EQ(drv_read(find_task('m')->queue_handle, head, 5), 5);
    EXPECT_EQ(send_interrupt_event('m', 9), 5);
    std::vector<uint8_t> expected;
    // Six of the seven original messages remain, followed by the accepted event. The refused one
    // left no partial bytes between them.
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {0, 0, 'm', 'a', 0});
    expected.insert(expected.end(), {0, 0, 'm', INTERRUPT_EVENT, 9});
    EXPECT_EQ(drain('m'), expected);
}

TEST_F(Queues, WritesAndReadsAcrossTheEndKeepByteOrder) {
    // The 37-byte queue of d: move the positions near the end, then let messages wrap.
    const uint8_t handle = find_task('d')->queue_handle;
    // 25 content bytes plus the header make 30. Reading them all back empties the queue but leaves
    // its positions at offset 30, 7 bytes before the end.
    ASSERT_EQ(send(message_to('d', 25)), 30);
    uint8_t sink[30];
    ASSERT_EQ(drv_read(handle, sink, 30), 30);
    ByteQueue& queue = *static_cast<ByteQueue*>(driver_slot(handle)->rx);
    ASSERT_EQ(queue.write, queue.start + 30);

    auto first = message_to('d', 10, 100);   // 15 bytes: 7 before the end, 8 after
    auto second = message_to('d', 15, 200);  // 20 bytes
    ASSERT_EQ(send(first), 15);
    ASSERT_EQ(send(second), 20);
    EXPECT_EQ(queue.count, 35);
    // Read in uneven pieces, one of which crosses the end.
    std::vector<uint8_t> got;
    // From offset 30 the reads end at 33, 2, 13 and 28. The second crosses the end of the storage,
    // the third runs from the first message into the second, and the last asks for 20 but gets the
    // 15 that are left.
    for (uint16_t piece : {3, 6, 11, 20}) {
        uint8_t buffer[20];
        uint16_t n = drv_read(handle, buffer, piece);
        got.insert(got.end(), buffer, buffer + n);
    }
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(queue.count, 0);
    // Both positions have advanced 65 bytes in total, 30 and then 35, so they meet at offset 28
    // (65 - 37).
    EXPECT_EQ(queue.read, queue.write);
}

TEST_F(Queues, AReadWithoutABufferDiscardsTheBytes) {
    const uint8_t handle = find_task('a')->queue_handle;
    ASSERT_EQ(send(message_to('a', 3)), 8);
    // This skips exactly the header, so the next read starts at the first content byte.
    EXPECT_EQ(drv_read(handle, nullptr, 5), 5);
    uint8_t rest[8] = {};
    EXPECT_EQ(drv_read(handle, rest, 8), 3);
    EXPECT_EQ(rest[0], 1);
    EXPECT_EQ(rest[2], 3);
}

TEST_F(Queues, HandlesOtherThanSlotsTouchNothing) {
    ASSERT_EQ(send(message_to('A', 4)), 9);
    // 9 is the free Ethernet slot; 10 and above lie beyond the table.
    for (uint8_t handle : {uint8_t{0}, uint8_t{9}, uint8_t{10}, uint8_t{200}, uint8_t{254}, DEBUG_HANDLE}) {
        SCOPED_TRACE(static_cast<int>(handle));
        std::array<uint8_t, 8> buffer;
        // The fill pattern makes a stray write by a refused read visible in the first byte.
        buffer.fill(0xA5);
        EXPECT_EQ(drv_read(handle, buffer.data(), 8), 0);
        EXPECT_EQ(buffer[0], 0xA5);
        EXPECT_EQ(drv_free_buffer(handle, 1), 0);
        // Writes to these two handles have routes of their own, covered in WritesRouteByHandle.
        if (handle != TASK_MESSAGE_HANDLE && handle != DEBUG_HANDLE) {
            EXPECT_EQ(drv_write(handle, buffer.data(), 8), 0);
            // Slot 9 exists even while unclaimed, so a null slot is expected only for handles
            // above it.
            if (handle > 9) {
                EXPECT_EQ(driver_slot(handle), nullptr);
            }
        }
    }
    EXPECT_EQ(drain('A'), message_to('A', 4)) << "A's queue was not touched";
}

TEST_F(Queues, WritesRouteByHandle) {
    auto m = message_to('T', 2);
    // The receiver comes from the letter inside the message, not from the handle.
    EXPECT_EQ(drv_write(TASK_MESSAGE_HANDLE, m.data(), static_cast<uint16_t>(m.size())), 7);
    EXPECT_EQ(find_task('T')->state, TASK_READY);
    // A task queue is read through its slot, never written.
    EXPECT_EQ(drv_write(find_task('T')->queue_handle, m.data(), static_cast<uint16_t>(m.size())), 0);
    EXPECT_EQ(drv_free_buffer(find_task('T')->queue_handle, 0), 0);
    // Exactly one copy comes back, so neither the refused write nor the buffer release changed the
    // queue.
    EXPECT_EQ(drain('T'), m);
    EXPECT_EQ(drv_write(DEBUG_HANDLE, "text", 4), 0) << "the debug output takes nothing";
}

// A stand-in for the Ethernet driver: claims the free slot, records its calls.
struct FakeInterface {
    // The kernel gets plain function pointers without an object, so the recorded calls live in
    // static members and last for the whole process.
    static inline int opened = 0;
    static inline uint8_t last_call = 0, last_slot = 0, last_owner = 0;
    static inline uint16_t last_length = 0;
    static inline void* last_data = nullptr;
    static inline void* params = nullptr;

    static uint16_t driver(uint8_t owner, void* data, uint16_t length, uint8_t call, uint8_t slot) {
        last_owner = owner, last_data = data, last_length = length, last_call = call, last_slot = slot;
        // 77 differs from every length passed in, so a caller that sees it knows the driver's own
        // result was returned.
        return 77;
    }
    static uint8_t open(void* p) {
        ++opened;
        params = p;
        uint8_t handle = find_slot(nullptr, 0);
        if (handle == 0) return 0;
        DriverSlot* slot = driver_slot(handle);
        // Setting the driver claims the slot: a later find_slot(nullptr, 0) no longer matches it.
        slot->driver = driver;
        slot->owner = 1;
        return handle;
    }
};

TEST_F(Queues, TheEthernetKindOpensThroughTheRegisteredOpener) {
    int params = 0;
    // This must run before any opener is registered in the process, since registration is what
    // makes the Ethernet kind available.
    EXPECT_EQ(open_interface(INTERFACE_ETHERNET, &params), 0) << "no opener registered";
    EXPECT_EQ(open_interface(5, &params), 0);
    EXPECT_EQ(open_interface(0, &params), 0);
    register_ethernet_opener(FakeInterface::open);
    ASSERT_EQ(open_interface(INTERFACE_ETHERNET, &params), 9);
    EXPECT_EQ(FakeInterface::params, &params);

    uint8_t frame[3] = {1, 2, 3};
    EXPECT_EQ(drv_write(9, frame, 3), 77);
    EXPECT_EQ(FakeInterface::last_call, CALL_WRITE);
    EXPECT_EQ(FakeInterface::last_data, frame);
    EXPECT_EQ(FakeInterface::last_slot, 8) << "slot index counted from 0";
    EXPECT_EQ(FakeInterface::last_owner, 1);
    EXPECT_EQ(drv_read(9, frame, 3), 77);
    EXPECT_EQ(FakeInterface::last_call, CALL_READ);
    EXPECT_EQ(drv_free_buffer(9, 2), 77);
    EXPECT_EQ(FakeInterface::last_call, CALL_FREE_BUFFER);
    EXPECT_EQ(FakeInterface::last_length, 2) << "the buffer number travels as the length";
    // The opener runs again, but its search finds no unclaimed slot and it returns 0.
    EXPECT_EQ(open_interface(INTERFACE_ETHERNET, &params), 0) << "no free slot left";
}

TEST_F(Queues, ADuplicateLetterGetsNoQueue) {
    // The first byte is the node number, then come the task letters up to the zero. The literal is
    // split because "\x01AA" would read the letters as further hex digits.
    start("\x01" "AAm\0");
    TaskDescriptor* tasks = task_list();
    ASSERT_EQ(letters_, 3);
    // The tasks are taken by position, since a lookup by letter cannot tell the two 'A' entries
    // apart.
    EXPECT_EQ(tasks[0].queue_handle, 1);
    EXPECT_EQ(tasks[1].queue_handle, NO_QUEUE_HANDLE);
    EXPECT_EQ(tasks[2].queue_handle, 2);
    // The duplicate still counts towards the table size, although only two queues are opened.
    EXPECT_EQ(driver_table_size(), 3 + (KESTREL_HAS_ETHERNET ? 1 : 0));
}

}  // namespace
