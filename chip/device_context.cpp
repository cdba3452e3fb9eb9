// The device context (contract in device_context.h). The slot table is filled during static
// initialisation on one thread and only read afterwards; contexts are created and destroyed by
// the host, on any thread.
#include "chip/device_context.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace device_context_detail {


namespace {

struct Slot {
    SlotType type;
    std::size_t offset;
};

struct Registry {
    std::vector<Slot> slots;  // in the order of registration (construction order)
    std::size_t size = 0;
    std::once_flag layout_made;
    std::atomic<bool> sealed{false};  // the layout is fixed: no more records
};

Registry& registry() {
    static Registry table;  // built on first use, so records of every file may register
    return table;
}

[[noreturn]] void fail(const char* text) {
    std::fprintf(stderr, "kestrel: device context: %s\n", text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void register_slot(const SlotType& type) {
    Registry& table = registry();
    if (table.sealed.load(std::memory_order_acquire)) fail("a record was registered after a device was created");
    if (type.align > alignof(std::max_align_t)) fail("a record needs more alignment than the storage has");
    table.slots.push_back({type, 0});
}

namespace {

// The offsets of every record, smallest record first (ties in the order of registration), and
// the size of a context; written into each record once.
void make_layout(Registry& table) {
    std::vector<Slot*> order;
    for (Slot& slot : table.slots) order.push_back(&slot);
    std::stable_sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) { return a->type.size < b->type.size; });
    std::size_t size = 0;
    for (Slot* slot : order) {
        slot->offset = (size + slot->type.align - 1) / slot->type.align * slot->type.align;
        size = slot->offset + slot->type.size;
        *slot->type.offset = slot->offset;
    }
    table.size = size;
    table.sealed.store(true, std::memory_order_release);
}

}  // namespace

DeviceContext* default_device() {
    // Made once, on the first access of a thread with no device entered; the static guard
    // makes concurrent first accesses wait for the one that builds it.
    static DeviceContext* const device = [] {
        DeviceContext* made = device_context_create();
        default_context.store(made, std::memory_order_release);
        return made;
    }();
    return device;
}

}  // namespace device_context_detail

using namespace device_context_detail;

DeviceContext* device_context_create() {
    Registry& table = registry();
    std::call_once(table.layout_made, make_layout, std::ref(table));
    // calloc: the records start as zeroed bytes, as the globals they replace did, and large
    // blocks come from fresh zero pages.
    auto* storage = static_cast<unsigned char*>(std::calloc(1, table.size != 0 ? table.size : 1));
    auto* device = new (std::nothrow) DeviceContext{storage};
    if (storage == nullptr || device == nullptr) fail("out of memory");
    for (const Slot& slot : table.slots) slot.type.construct(storage + slot.offset, slot.type.initial);
    return device;
}

void device_context_destroy(DeviceContext* device) {
    if (device == nullptr) return;
    const Registry& table = registry();
    for (auto slot = table.slots.rbegin(); slot != table.slots.rend(); ++slot)
        slot->type.destroy(device->storage + slot->offset);
    std::free(device->storage);
    delete device;
}

std::size_t device_context_size() {
    Registry& table = registry();
    std::call_once(table.layout_made, make_layout, std::ref(table));
    return table.size;
}
