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
uint16_t heap_size();
uint16_t heap_free();
uint16_t stack_headroom();
