// The device context: every mutable record of the chip model and of the firmware's modules
// belongs to one simulated device, so one process can hold many devices.
//
// Each module keeps its record private, as before, and declares it with a DeviceRecord<T> at
// namespace scope: the record's constructor registers T's size, alignment, constructor and
// destructor once, during static initialisation; the record's place (a byte offset) in every
// context's storage is fixed when the first device is made. A DeviceContext is one zeroed block holding all
// registered records, each value-initialised in place (what a zero-initialised global with its
// default member initialisers held before), and destroyed in reverse order.
//
// The current device is one thread-local pointer. The host sets it (device_context_enter)
// before it runs a device on a thread and puts the previous one back afterwards
// (DeviceContextScope); a thread on which none was entered runs the process's default device,
// created on first use and never destroyed, which is the one device of the programs. Devices
// entered on different threads run at once; one device runs on one thread at a time (its
// simulation lock, kernel/sim_entry.h).
//
// A module reaches its record through `*name_record` and, so that its code keeps reading the
// record by its old name, defines a macro of that name next to the declaration:
//     const DeviceRecord<ArpRecord> arp_record;
//     #define arp (*arp_record)
// A record whose first state is not all zeros names it: `DeviceRecord<DnsClient> dns_record{DNS_FIRST};`.
// Every record must be registered before the first context is created (all are, by the end of
// static initialisation); a later registration is a fatal error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

// One device: the block of its records (the layout is the slot table's, device_context.cpp).
struct DeviceContext {
    unsigned char* storage;
};

namespace device_context_detail {

struct SlotType {
    std::size_t size;
    std::size_t align;
    void (*construct)(void* place, const void* initial);
    void (*destroy)(void* place);
    const void* initial;  // the record's first state, or null: value-initialised
    std::size_t* offset;  // where the record's offset in every context's storage is written
};

// Registers a record; its offset is written when the first device is made (the layout puts
// the small records first, so that what a tick touches lies in few pages).
void register_slot(const SlotType& type);

// The calling thread's current device and its storage, both null while none was entered.
// Defined here (inline) so that every file reaches them in one instruction.
inline thread_local constinit DeviceContext* current_context = nullptr;
inline thread_local constinit unsigned char* current_storage = nullptr;
// The default device once it exists (set once, never changed); default_device makes it on
// first use.
inline constinit std::atomic<DeviceContext*> default_context{nullptr};
DeviceContext* default_device();

inline unsigned char* storage() {
    unsigned char* base = current_storage;
    if (base == nullptr) [[unlikely]] {
        DeviceContext* device = default_context.load(std::memory_order_acquire);
        base = (device != nullptr ? device : default_device())->storage;
    }
    return base;
}

}  // namespace device_context_detail

// A new device: every registered record in its first state. Never null (fatal error when
// memory runs out).
DeviceContext* device_context_create();
// Destroys every record of the device; the device must not be current on any thread.
void device_context_destroy(DeviceContext* device);
// Makes `device` the calling thread's current device (null: back to the default device);
// returns the one that was current before (null: the default device).
inline DeviceContext* device_context_enter(DeviceContext* device) {
    DeviceContext* previous = device_context_detail::current_context;
    device_context_detail::current_context = device;
    device_context_detail::current_storage = device != nullptr ? device->storage : nullptr;
    return previous;
}
// The calling thread's current device (the default device when none was entered).
inline DeviceContext* current_device_context() {
    DeviceContext* device = device_context_detail::current_context;
    if (device == nullptr) [[unlikely]] {
        device = device_context_detail::default_context.load(std::memory_order_acquire);
        if (device == nullptr) device = device_context_detail::default_device();
    }
    return device;
}
// The bytes of all records of one device (for memory figures).
std::size_t device_context_size();

// Enters a device for the lifetime of the scope and restores the previous one afterwards.
class DeviceContextScope {
public:
    explicit DeviceContextScope(DeviceContext* device) : previous_(device_context_enter(device)) {}
    ~DeviceContextScope() { device_context_enter(previous_); }
    DeviceContextScope(const DeviceContextScope&) = delete;
    DeviceContextScope& operator=(const DeviceContextScope&) = delete;

private:
    DeviceContext* previous_;
};

// One module's record in the current device's context (see above).
template <typename T>
class DeviceRecord {
public:
    DeviceRecord() { device_context_detail::register_slot({sizeof(T), alignof(T), &construct, &destroy, nullptr, &offset_}); }
    // Each device's record starts as a copy of `initial`, a constant that lives as long as the
    // program.
    explicit DeviceRecord(const T& initial) {
        device_context_detail::register_slot({sizeof(T), alignof(T), &construct, &destroy, &initial, &offset_});
    }
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;

    T& operator*() const {
        unsigned char* base = device_context_detail::storage();  // first: it may fix the layout
        return *std::launder(reinterpret_cast<T*>(base + offset_));
    }
    T* operator->() const { return &**this; }

private:
    static void construct(void* place, const void* initial) {
        if constexpr (std::is_copy_constructible_v<T>) {
            if (initial != nullptr) {
                ::new (place) T(*static_cast<const T*>(initial));
                return;
            }
        }
        // The storage is zeroed: a trivial record is in its first state already (and its
        // pages stay untouched until used).
        if constexpr (!std::is_trivially_default_constructible_v<T>) ::new (place) T{};
    }
    static void destroy(void* place) { static_cast<T*>(place)->~T(); }
    mutable std::size_t offset_ = 0;  // written once, when the first device is made
};
