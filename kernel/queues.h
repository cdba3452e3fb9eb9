// Input queues and the driver interface.
//
// Tasks and interrupt routines deliver five-byte-header messages to task input queues through
// handle 0 (send_message); a task reads its own queue with drv_read on its queue_handle. The
// driver table (one heap array created by start_tasks) also holds the Ethernet interface slot.
// Queue positions and counts change only under the interrupt lock; the copying is done outside
// it, and the count grows only after the bytes are in place.
#pragma once

#include <cstdint>

// Handles.
inline constexpr uint8_t TASK_MESSAGE_HANDLE = 0;
inline constexpr uint8_t DEBUG_HANDLE = 255;

// Driver call types.
inline constexpr uint8_t CALL_WRITE = 3;
inline constexpr uint8_t CALL_READ = 4;
inline constexpr uint8_t CALL_FREE_BUFFER = 8;

// open_interface kinds.
inline constexpr uint8_t INTERFACE_TASK_QUEUE = 3;
inline constexpr uint8_t INTERFACE_ETHERNET = 4;

// Message header: bytes 0..4.
inline constexpr uint16_t MESSAGE_HEADER_SIZE = 5;
inline constexpr int MSG_DEST_NODE = 0, MSG_SOURCE_NODE = 1, MSG_DEST_TASK = 2, MSG_SOURCE = 3,
                     MSG_EVENT_OR_LENGTH = 4;

using DriverFunction = uint16_t (*)(uint8_t owner, void* data, uint16_t length, uint8_t call, uint8_t slot);

// A circular byte buffer; count grows only after the bytes are in place.
struct ByteQueue {
    uint8_t* start;
    uint8_t* write;
    uint8_t* read;
    uint8_t* end;    // one past the last byte of the storage
    uint16_t count;  // bytes waiting, 0..size
    uint16_t size;
};

struct DriverSlot {
    DriverFunction driver;  // null: free slot
    void* rx;               // ByteQueue for task queues; driver's receive record otherwise
    void* tx;
    uint8_t owner;          // task letter for task queues, interface number otherwise
};

// Creates the driver table with that many free slots (called by start_tasks).
void driver_table_create(uint8_t slots);
uint8_t driver_table_size();
DriverSlot* driver_slot(uint8_t handle);  // null for 0, 255 and handles beyond the table

// The kernel's queue driver, used by every task-queue slot.
uint16_t queue_driver(uint8_t owner, void* data, uint16_t length, uint8_t call, uint8_t slot);

// Returns the handle (1..), or 0 when it cannot open. params: the TaskDescriptor for kind 3,
// the driver's open parameters for kind 4.
uint8_t open_interface(uint8_t kind, void* params);

// Kind 4 (the Ethernet interface) is opened by the Ethernet driver's opener, which the driver
// registers before the Ethernet task first runs; without one, kind 4 returns 0. The opener
// claims a free slot itself (find_slot(nullptr, 0), driver_slot) and returns its handle or 0.
using InterfaceOpener = uint8_t (*)(void* params);
void register_ethernet_opener(InterfaceOpener opener);

// Handle of the first slot with this driver and owner, or 0.
uint8_t find_slot(DriverFunction driver, uint8_t owner);

// The writer behind DEBUG_HANDLE, registered by the board at start-up; without one, writes to
// DEBUG_HANDLE take nothing (0).
using DebugWriter = uint16_t (*)(const void* text, uint16_t length);
void register_debug_writer(DebugWriter writer);
// One line of the device's log: the text (cut at DEBUG_LINE_MAX characters) and CR LF, in one
// write to DEBUG_HANDLE, so the writer takes the whole line or none of it. What the writer took.
inline constexpr uint16_t DEBUG_LINE_MAX = 120;
uint16_t debug_line(const char* text);

// Handle 0 -> send_message, 255 -> the debug writer, slots -> the slot's driver with CALL_WRITE.
// Handles beyond the table and free slots take nothing (0) and touch no memory.
uint16_t drv_write(uint8_t handle, const void* data, uint16_t length);
// Slots only: 0, 255, free slots and handles beyond the table read nothing, leave the buffer
// untouched and return 0.
uint16_t drv_read(uint8_t handle, void* buffer, uint16_t length);
// Calls the slot's driver with CALL_FREE_BUFFER, no data and the buffer number as the length
// argument. Handles other than slots return 0.
uint16_t drv_free_buffer(uint8_t handle, uint16_t buffer_number);

// Delivers a whole message (header first) and wakes the destination task; 0 when it is not
// delivered: node bytes differ, no queue for the letter, not enough free space, or fewer
// bytes than a header.
uint16_t send_message(const void* message, uint16_t length);
uint16_t send_interrupt_event(char letter, uint8_t event);

// One entry of a task's input queue, as next_event hands it out.
inline constexpr uint8_t TASK_EVENT_CONTENT_KEPT = 2;
struct TaskEvent {
    uint8_t source;  // TIMER_EVENT, INTERRUPT_EVENT, or the letter of the task that sent it
    uint8_t code;    // the event of a timer or interrupt event; the content length of a message
    uint8_t content[TASK_EVENT_CONTENT_KEPT];  // a task's message: its first bytes
    uint8_t kept;    // bytes of content read: 0 for timer and interrupt events
};

struct TaskDescriptor;
// Takes the next entry from the task's own input queue; false when the task has no queue or
// the queue is empty. A task's message carries content behind its header: its first bytes (at
// most TASK_EVENT_CONTENT_KEPT) are kept in the event, the rest is dropped with it, so the next
// call starts at a header.
bool next_event(const TaskDescriptor& self, TaskEvent& event);

// Puts a whole message into the task queue behind a handle without waking anyone (the
// scheduler's timer events); 0 when the handle is no task queue or the message does not fit.
uint16_t queue_deliver(uint8_t handle, const void* message, uint16_t length);

// Queue primitives (also used by drivers that keep byte queues).
uint16_t queue_write(ByteQueue& queue, const void* data, uint16_t length);
uint16_t queue_free_space(const ByteQueue& queue);
