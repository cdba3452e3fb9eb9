// The firmware heap: zero-filled, 4-byte aligned blocks handed out in address order from one
// static area and never freed. Used at start-up and in task context only; takes no lock.
// Exhaustion is a fatal firmware error.
#pragma once

#include <cstdint>

inline constexpr uint16_t HEAP_AREA_SIZE = 31440;  // 0x7AD0
static_assert(HEAP_AREA_SIZE < 65536, "heap 'used' is a 16-bit count");

struct HeapConfigEntry {
    uint8_t node;   // 0 ends the table
    uint16_t size;  // bytes
};

extern const HeapConfigEntry default_heap_table[];

// The static heap area (the default base of every kernel start).
uint8_t* heap_static_area();

void heap_init(const HeapConfigEntry* table, uint8_t* base);
void* heap_alloc(uint16_t size);
// As heap_alloc, with the block aligned to `alignment` (a power of two; below 4 counts as 4).
// The device's records are 4-byte aligned, but on the host a record that holds pointers needs
// alignof(void*): records of that kind (descriptors, timers, driver slots, queues, socket
// tables, buffer records) are allocated with heap_alloc_record.
void* heap_alloc_aligned(uint16_t size, uint16_t alignment);
// `count` records of T, plus `extra` bytes after them. A total beyond 16 bits cannot fit any
// heap and is requested as 0xFFFF, which exhausts it.
template <typename T>
T* heap_alloc_record(uint16_t count = 1, uint16_t extra = 0) {
    uint32_t total = static_cast<uint32_t>(sizeof(T)) * count + extra;
    return static_cast<T*>(heap_alloc_aligned(static_cast<uint16_t>(total > 0xFFFF ? 0xFFFF : total), alignof(T)));
}
uint16_t heap_size();
uint16_t heap_free();
// Bytes equal to 0x55 from one byte past the heap's end on, counted only inside the static heap
// area (a heap over other memory reports 0; the full-size static heap reports 0 as well).
uint16_t stack_headroom();
