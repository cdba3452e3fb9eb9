// Input queues and the driver interface (contract in queues.h).
#include "kernel/queues.h"

#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"
#include "chip/device_context.h"

namespace {

struct DriversRecord {
    DriverSlot* slots;  // heap array of `size` slots built by start_tasks; null before
    uint8_t size;
    InterfaceOpener ethernet_opener;  // registered by the Ethernet driver; null: no kind 4
    DebugWriter debug_writer;         // registered by the board; null: debug output dropped
};
const DeviceRecord<DriversRecord> drivers_record;
#define drivers (*drivers_record)

// Entered with the interrupt lock held; releases it. The positions move under the lock, the
// bytes are copied outside it, and count shrinks only after the copy.
uint16_t queue_read(ByteQueue& queue, void* buffer, uint16_t length) {
    // A read larger than the content is cut, not refused: asking for 10 bytes with 4 waiting
    // returns 4.
    uint16_t n = length < queue.count ? length : queue.count;
    if (n == 0) {
        interrupt_unlock();
        return 0;
    }
    uint8_t* from = queue.read;
    auto to_end = static_cast<uint16_t>(queue.end - from);
    // In an 8-byte queue with read at offset 6 and n = 5, to_end is 2: two bytes come from the
    // end, three from the start, and read moves to offset 3. When n equals to_end, read goes back
    // to start, so it never rests on end.
    queue.read = n < to_end ? from + n : queue.start + (n - to_end);
    interrupt_unlock();
    // A null buffer still consumes the bytes; next_event drops unwanted content this way.
    if (buffer != nullptr) {
        auto* out = static_cast<uint8_t*>(buffer);
        if (n <= to_end) {
            mem_copy(out, from, n);
        } else {
            mem_copy(out, from, to_end);
            mem_copy(out + to_end, queue.start, static_cast<uint16_t>(n - to_end));
        }
    }
    interrupt_lock();
    // Subtracts from the current count, since a writer may have raised it during the copy. Until
    // this point queue_write sees the n bytes as occupied and cannot reuse their space.
    queue.count = static_cast<uint16_t>(queue.count - n);
    interrupt_unlock();
    return n;
}

ByteQueue* task_queue(uint8_t handle) {
    DriverSlot* slot = driver_slot(handle);
    // The driver check must precede the cast, because rx of another driver's slot points to a
    // different kind of record.
    if (slot == nullptr || slot->driver != queue_driver) return nullptr;
    return static_cast<ByteQueue*>(slot->rx);
}

// All refusals come before the allocation, because heap blocks are never given back. A second
// queue for the same letter is refused, as find_slot would only ever return the first.
uint8_t open_task_queue(TaskDescriptor* task) {
    if (task == nullptr || task->name == nullptr || task->queue_length == 0) return 0;
    uint8_t letter = static_cast<uint8_t>(task->name[0]);
    if (find_slot(queue_driver, letter) != 0) return 0;
    uint8_t handle = find_slot(nullptr, 0);
    if (handle == 0) return 0;
    // The record and its storage in one block, the storage right behind the record.
    ByteQueue* queue = heap_alloc_record<ByteQueue>(1, task->queue_length);
    uint8_t* storage = reinterpret_cast<uint8_t*>(queue + 1);
    queue->start = queue->write = queue->read = storage;
    queue->end = storage + task->queue_length;
    queue->count = 0;
    queue->size = task->queue_length;
    DriverSlot& slot = drivers.slots[handle - 1];
    slot.driver = queue_driver;
    slot.rx = queue;
    slot.tx = nullptr;
    slot.owner = letter;
    return handle;
}

}  // namespace

void driver_table_create(uint8_t slots) {
    // The heap's zero fill leaves each slot with a null driver and owner 0, exactly what
    // find_slot(nullptr, 0) looks for as a free slot.
    drivers.slots = heap_alloc_record<DriverSlot>(slots);
    drivers.size = slots;
}

uint8_t driver_table_size() { return drivers.slots != nullptr ? drivers.size : 0; }

DriverSlot* driver_slot(uint8_t handle) {
    if (drivers.slots == nullptr || handle == TASK_MESSAGE_HANDLE || handle == DEBUG_HANDLE || handle > drivers.size)
        return nullptr;
    return &drivers.slots[handle - 1];
}

// A task queue can only be read through its slot; messages are written through handle 0.
uint16_t queue_driver(uint8_t, void* data, uint16_t length, uint8_t call, uint8_t slot) {
    // queue_read takes over this lock and releases it on both of its paths, so only the
    // fall-through below unlocks here.
    interrupt_lock();
    if (call == CALL_READ && drivers.slots != nullptr && slot < drivers.size && drivers.slots[slot].rx != nullptr)
        return queue_read(*static_cast<ByteQueue*>(drivers.slots[slot].rx), data, length);
    interrupt_unlock();
    return 0;
}

uint8_t open_interface(uint8_t kind, void* params) {
    switch (kind) {
    case INTERFACE_TASK_QUEUE:
        return open_task_queue(static_cast<TaskDescriptor*>(params));
    case INTERFACE_ETHERNET:
        return drivers.ethernet_opener != nullptr ? drivers.ethernet_opener(params) : 0;
    default:
        return 0;
    }
}

void register_ethernet_opener(InterfaceOpener opener) { drivers.ethernet_opener = opener; }

void register_debug_writer(DebugWriter writer) { drivers.debug_writer = writer; }

uint16_t debug_line(const char* text) {
    char line[DEBUG_LINE_MAX + 2];
    uint16_t length = 0;
    while (text != nullptr && length < DEBUG_LINE_MAX && text[length] != '\0') {
        line[length] = text[length];
        ++length;
    }
    line[length++] = '\r';
    line[length++] = '\n';
    return drv_write(DEBUG_HANDLE, line, length);
}

// Returns index + 1, which leaves 0 free to mean "not found".
uint8_t find_slot(DriverFunction driver, uint8_t owner) {
    for (uint8_t i = 0; i < driver_table_size(); ++i) {
        if (drivers.slots[i].driver == driver && drivers.slots[i].owner == owner) return static_cast<uint8_t>(i + 1);
    }
    return 0;
}

uint16_t drv_write(uint8_t handle, const void* data, uint16_t length) {
    if (handle == TASK_MESSAGE_HANDLE) return send_message(data, length);
    if (handle == DEBUG_HANDLE) return drivers.debug_writer != nullptr ? drivers.debug_writer(data, length) : 0;
    DriverSlot* slot = driver_slot(handle);
    if (slot == nullptr || slot->driver == nullptr) return 0;
    // Drivers only read what a write hands them; the signature is shared with reads.
    return slot->driver(slot->owner, const_cast<void*>(data), length, CALL_WRITE, static_cast<uint8_t>(handle - 1));
}

uint16_t drv_read(uint8_t handle, void* buffer, uint16_t length) {
    DriverSlot* slot = driver_slot(handle);
    if (slot == nullptr || slot->driver == nullptr) return 0;
    return slot->driver(slot->owner, buffer, length, CALL_READ, static_cast<uint8_t>(handle - 1));
}

uint16_t drv_free_buffer(uint8_t handle, uint16_t buffer_number) {
    DriverSlot* slot = driver_slot(handle);
    if (slot == nullptr || slot->driver == nullptr) return 0;
    return slot->driver(slot->owner, nullptr, buffer_number, CALL_FREE_BUFFER, static_cast<uint8_t>(handle - 1));
}

// Stores as much as fits and returns that number. A caller that needs all or nothing must check
// the space first, as queue_deliver does.
uint16_t queue_write(ByteQueue& queue, const void* data, uint16_t length) {
    interrupt_lock();
    uint16_t room = static_cast<uint16_t>(queue.size - queue.count);
    if (length > room) length = room;
    uint8_t* to = queue.write;
    auto to_end = static_cast<uint16_t>(queue.end - to);
    // With write at offset 6 of 8 and length 2, to_end is 2: one copy fills the end and write
    // returns to start.
    queue.write = length < to_end ? to + length : queue.start + (length - to_end);
    interrupt_unlock();
    const auto* in = static_cast<const uint8_t*>(data);
    if (length <= to_end) {
        mem_copy(to, in, length);
    } else {
        mem_copy(to, in, to_end);
        mem_copy(queue.start, in + to_end, static_cast<uint16_t>(length - to_end));
    }
    // Only now can a reader see the bytes.
    interrupt_lock();
    queue.count = static_cast<uint16_t>(queue.count + length);
    interrupt_unlock();
    return length;
}

uint16_t queue_free_space(const ByteQueue& queue) { return static_cast<uint16_t>(queue.size - queue.count); }

uint16_t queue_deliver(uint8_t handle, const void* message, uint16_t length) {
    ByteQueue* queue = task_queue(handle);
    // A partly stored message would make next_event take later bytes for a header, so one that
    // does not fit is refused whole.
    if (queue == nullptr || message == nullptr || queue_free_space(*queue) < length) return 0;
    return queue_write(*queue, message, length);
}

uint16_t send_message(const void* message, uint16_t length) {
    // Every message starts with a whole header; a shorter one would be read past its end.
    if (message == nullptr || length < MESSAGE_HEADER_SIZE) return 0;
    const auto* bytes = static_cast<const uint8_t*>(message);
    if (bytes[MSG_DEST_NODE] != bytes[MSG_SOURCE_NODE]) return 0;
    uint8_t letter = bytes[MSG_DEST_TASK];
    // An unknown letter gives handle 0, which driver_slot rejects, so it ends here as undelivered.
    if (queue_deliver(find_slot(queue_driver, letter), message, length) == 0) return 0;
    // Follows the delivery, so the woken task finds its message and a refused message wakes
    // nobody.
    task_set_state(static_cast<char>(letter), TASK_READY);
    return length;
}

uint16_t send_interrupt_event(char letter, uint8_t event) {
    if (letter == 0) return 0;
    // Both node bytes are 0 and therefore equal, which passes the node check in send_message.
    const uint8_t message[MESSAGE_HEADER_SIZE] = {0, 0, static_cast<uint8_t>(letter), INTERRUPT_EVENT, event};
    return send_message(message, MESSAGE_HEADER_SIZE);
}

bool next_event(const TaskDescriptor& self, TaskEvent& event) {
    if (self.queue_handle == NO_QUEUE_HANDLE) return false;
    uint8_t header[MESSAGE_HEADER_SIZE];
    if (drv_read(self.queue_handle, header, MESSAGE_HEADER_SIZE) != MESSAGE_HEADER_SIZE) return false;
    event.source = header[MSG_SOURCE];
    event.code = header[MSG_EVENT_OR_LENGTH];
    event.kept = 0;
    // Byte 4 of these entries is an event number. Taken as a length, it would swallow the entries
    // behind it.
    if (event.source == TIMER_EVENT || event.source == INTERRUPT_EVENT) return true;  // no content
    // With code 5, two bytes are kept and three dropped; with code 1, one is kept and the dropping
    // read asks for 0 bytes.
    const uint8_t wanted = event.code < TASK_EVENT_CONTENT_KEPT ? event.code : TASK_EVENT_CONTENT_KEPT;
    event.kept = static_cast<uint8_t>(drv_read(self.queue_handle, event.content, wanted));
    drv_read(self.queue_handle, nullptr, static_cast<uint16_t>(event.code - wanted));  // no buffer: drops the rest
    return true;
}
