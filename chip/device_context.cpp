// The device context (contract in device_context.h). The slot table is filled during static
// initialisation on one thread and only read afterwards; contexts are created and destroyed by
// the host, on any thread.
#include "chip/device_context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct DeviceContext {
    unsigned char* storage;
};

namespace device_context_detail {

thread_local constinit unsigned char* current_storage = nullptr;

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

DeviceContext* default_device = nullptr;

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

unsigned char* default_storage() {
    // Made once, on the first access of a thread with no device entered; the static guard
    // makes concurrent first accesses wait for the one that builds it.
    static DeviceContext* const device = [] {
        default_device = device_context_create();
        return default_device;
    }();
    return device->storage;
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

namespace {
thread_local DeviceContext* current_context = nullptr;  // beside current_storage: null, or its device
}  // namespace

DeviceContext* device_context_enter(DeviceContext* device) {
    DeviceContext* previous = current_context;
    current_context = device;
    current_storage = device != nullptr ? device->storage : nullptr;
    return previous;
}

DeviceContext* current_device_context() {
    if (current_context != nullptr) return current_context;
    default_storage();
    return default_device;
}

std::size_t device_context_size() { return registry().size; }
