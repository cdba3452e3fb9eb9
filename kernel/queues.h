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

// Handle of the first slot with this driver and owner, or 0.
uint8_t find_slot(DriverFunction driver, uint8_t owner);

uint16_t drv_write(uint8_t handle, const void* data, uint16_t length);
uint16_t drv_read(uint8_t handle, void* buffer, uint16_t length);
uint16_t drv_free_buffer(uint8_t handle, uint16_t buffer_number);

uint16_t send_message(const void* message, uint16_t length);
uint16_t send_interrupt_event(char letter, uint8_t event);

// Queue primitives (also used by drivers that keep byte queues).
uint16_t queue_write(ByteQueue& queue, const void* data, uint16_t length);
uint16_t queue_free_space(const ByteQueue& queue);
