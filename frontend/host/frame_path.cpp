// The frame path between the device and the host (contract in frame_path.h). The hook and the
// sender are atomic: the front end's thread installs them while a read thread may be
// delivering a frame.
#include "frontend/host/frame_path.h"

#include <atomic>
#include <mutex>

#include "boards/board.h"
#include "chip/host_interface.h"
#include "kernel/sim_entry.h"

namespace {

// Each field is atomic on its own, not the group: a frame under way may meet one hook already
// replaced and the other not yet.
struct {
    std::atomic<FrameRecordHook> record_hook{nullptr};
    std::atomic<FrameRecordHook> watch_hook{nullptr};
    std::atomic<HostFrameSender> sender{nullptr};
    std::atomic<int> receive_activity{0};
    std::atomic<int> transmit_activity{0};
} path;

// Each hook is loaded once, so the null test and the call use the same pointer. A call already
// begun can outlast the setter that cleared its hook, so a hook must cope with running late.
void record(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    const FrameRecordHook hook = path.record_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(direction, frame, length);
    const FrameRecordHook watch = path.watch_hook.load(std::memory_order_acquire);
    if (watch != nullptr) watch(direction, frame, length);
}

// Returns the count before the step: 3 gives 3 and leaves 2, while 0 gives 0 and stays. A failed
// exchange reloads value, so a count relit meanwhile is not overwritten.
int count_down(std::atomic<int>& count) {
    int value = count.load();
    while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
    }
    return value;
}

}  // namespace

void set_frame_record_hook(FrameRecordHook hook) { path.record_hook.store(hook, std::memory_order_release); }
void set_frame_watch_hook(FrameRecordHook hook) { path.watch_hook.store(hook, std::memory_order_release); }

int deliver_received_frame_locked(const uint8_t* frame, uint16_t length) {
    if constexpr (!board::kHasEthernet) {
        (void)frame;  // no Ethernet controller: nothing receives it
        (void)length;
        return 0;
    }
    if (frame == nullptr) return 0;
    // Recorded before the simulation decides, so a frame it refuses is recorded too, but lights no
    // activity.
    record(FrameDirection::received, frame, length);
    SimArgs args{&length, const_cast<uint8_t*>(frame), 0};
    simulation_entry_locked(SIM_ETHERNET_RX, args);
    if (args.result != 0) path.receive_activity.store(FRAME_ACTIVITY_LIT);
    return args.result;
}

int deliver_received_frame(const uint8_t* frame, uint16_t length) {
    // The mutex is not recursive: a thread that already holds it must call the _locked form.
    std::lock_guard<std::timed_mutex> hold(simulation_lock());
    return deliver_received_frame_locked(frame, length);
}

void set_host_frame_sender(HostFrameSender sender) { path.sender.store(sender, std::memory_order_release); }

int send_frame_to_host(const uint8_t* frame, uint16_t length) {
    if (frame == nullptr) return 0;
    // Comes before the sender check, so frames are recorded even with no sender installed.
    record(FrameDirection::sent, frame, length);
    const HostFrameSender sender = path.sender.load(std::memory_order_acquire);
    if (sender == nullptr) return 0;
    const int taken = sender(frame, length);
    if (taken != 0) path.transmit_activity.store(FRAME_ACTIVITY_LIT);
    return taken;
}

void install_frame_path() {
    // The sender is looked up per frame, so it may be set before or after this call.
    set_host_transmit_sink([](void*, const uint8_t* frame, uint16_t length) { return send_frame_to_host(frame, length); });
}

int frame_count_down_receive() { return count_down(path.receive_activity); }
int frame_count_down_transmit() { return count_down(path.transmit_activity); }
