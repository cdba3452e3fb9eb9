// The device context (contract in device_context.h). The slot table is filled during static
// initialisation on one thread and only read afterwards; contexts are created and destroyed by
// the host, on any thread.
#include "chip/device_context.h"

#include <atomic>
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
    std::vector<Slot> slots;
    std::size_t size = 0;
    std::atomic<bool> sealed{false};  // a context exists: no more records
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

std::size_t register_slot(const SlotType& type) {
    Registry& table = registry();
    if (table.sealed.load(std::memory_order_acquire)) fail("a record was registered after a device was created");
    if (type.align > alignof(std::max_align_t)) fail("a record needs more alignment than the storage has");
    std::size_t offset = (table.size + type.align - 1) / type.align * type.align;
    table.slots.push_back({type, offset});
    table.size = offset + type.size;
    return offset;
}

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
    table.sealed.store(true, std::memory_order_release);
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

std::size_t device_context_size() { return registry().size; }
