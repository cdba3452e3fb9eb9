// The firmware heap (contract in heap.h).
#include "kernel/heap.h"

#include <cstddef>

#include "kernel/fatal.h"
#include "kernel/helpers.h"
#include "kernel/scheduler.h"
#include "chip/device_context.h"

namespace {

struct HeapRecord {
    // The static area; its address is aligned for any host record.
    alignas(std::max_align_t) uint8_t area[HEAP_AREA_SIZE];
    uint8_t* start;  // first byte of the heap
    uint8_t* end;    // one past the last usable byte; start <= end, end - start < 65536
    uint16_t used;   // bytes from start to the end of the last block, gaps included
};
const DeviceRecord<HeapRecord> heap_record;
#define heap (*heap_record)

bool inside_static_area(const uint8_t* location) {
    auto at = reinterpret_cast<uintptr_t>(location);
    auto first = reinterpret_cast<uintptr_t>(heap.area);
    return at >= first && at <= first + HEAP_AREA_SIZE;
}

[[noreturn]] void heap_exhausted(uint16_t request) {
    char cause[80];
    char* at = str_copy(cause, "heap exhausted: request of ") - 1;
    at = format_decimal(request, 0, at);
    at = str_copy(at, " bytes, ") - 1;
    at = format_decimal(heap_free(), 0, at);
    str_copy(at, " bytes free");
    fatal_firmware_error(cause);
}

}  // namespace

uint8_t* heap_static_area() { return heap.area; }

void heap_init(const HeapConfigEntry* table, uint8_t* base) {
    heap.used = 0;
    heap.start = heap.end = base;
    if (base == nullptr) return;  // no memory: a heap of size 0
    for (; table != nullptr && table->node != 0; ++table) {
        if (table->node != node_id) continue;
        uint16_t size = table->size;
        // A heap placed in the static area never reaches past it, whatever the table says.
        if (inside_static_area(base)) {
            auto room = static_cast<uint16_t>(heap.area + HEAP_AREA_SIZE - base);
            if (size > room) size = room;
        }
        heap.end = base + size;
        break;
    }
}

void* heap_alloc_aligned(uint16_t size, uint16_t alignment) {
    uintptr_t mask = (alignment < 4 ? 4u : alignment) - 1u;
    uintptr_t start = reinterpret_cast<uintptr_t>(heap.start);
    uintptr_t p = (start + heap.used + mask) & ~mask;
    // The block must end below `end`: the heap's last byte is never handed out.
    if (heap.start == nullptr || p + size >= reinterpret_cast<uintptr_t>(heap.end)) heap_exhausted(size);
    uint8_t* block = heap.start + (p - start);
    mem_fill(block, 0, size);
    heap.used = static_cast<uint16_t>((p - start) + size);
    return block;
}

void* heap_alloc(uint16_t size) { return heap_alloc_aligned(size, 4); }

uint16_t heap_size() { return static_cast<uint16_t>(heap.end - heap.start); }

uint16_t heap_free() { return static_cast<uint16_t>(heap.end - heap.start - heap.used); }

// Counts from one byte past the end, and only over bytes of the static area: memory beyond it
// is not the heap's to read (on the host there is no stack next to it).
uint16_t stack_headroom() {
    if (heap.start == nullptr || !inside_static_area(heap.start)) return 0;
    uint16_t count = 0;
    for (auto at = static_cast<uint32_t>(heap.end - heap.area) + 1; at < HEAP_AREA_SIZE && heap.area[at] == 0x55; ++at)
        ++count;
    return count;
}
