// The one path of every Ethernet frame between the simulated device and the host, whichever host
// side carries it (the capture bridge, a TAP device, the capture-file playback, the port script):
//
//   received: host side -> deliver_received_frame(_locked) -> frame record hook (received)
//             -> SIM_ETHERNET_RX -> receive activity count (when the controller stored it)
//   sent:     firmware -> eth_transmit_to_host -> host_transmit -> send_frame_to_host (the
//             installed transmit sink) -> frame record hook (sent) -> the host sender
//             (capture_send, or another host side's send) -> transmit activity count
//
// A host side therefore records nothing itself: it hands each received frame to
// deliver_received_frame (or, when it already holds the simulation lock, to
// deliver_received_frame_locked) and registers its send function with set_host_frame_sender;
// recording to a capture file (--capture) and the activity squares then work for it as well.
// Both directions reach the record hook under the simulation lock, so the hook sees the frames
// in the order the device saw them and never two at once.
//
// Threads: deliver_received_frame may be called from any thread (it takes the simulation lock);
// the _locked form and send_frame_to_host run with the lock held. The hook and the sender are
// installed by the front end's thread; the frame bytes are the caller's and valid only during
// the call.
#pragma once

#include <cstdint>

enum class FrameDirection : uint8_t { received, sent };

using FrameRecordHook = void (*)(FrameDirection direction, const uint8_t* frame, uint16_t length);
// The hook every frame passes (null: none). A program without an Ethernet controller records no
// received frames: they never reach a device.
void set_frame_record_hook(FrameRecordHook hook);
// A second hook beside the recorder's, called right after it for every frame (the control
// socket's frame events); null: none.
void set_frame_watch_hook(FrameRecordHook hook);

// Hands a received frame to the device (SIM_ETHERNET_RX) after the record hook. Returns the
// controller's answer: non-zero when it stored the frame, which also lights the receive square.
int deliver_received_frame(const uint8_t* frame, uint16_t length);
// The same for a caller that holds simulation_lock() already.
int deliver_received_frame_locked(const uint8_t* frame, uint16_t length);

using HostFrameSender = int (*)(const uint8_t* frame, uint16_t length);
// The host side that sends the device's frames (null: they go nowhere after the record hook).
// A sender returns 1 when it took the frame, which lights the transmit square.
void set_host_frame_sender(HostFrameSender sender);
// The transmit sink (installed with set_host_transmit_sink by install_frame_path).
int send_frame_to_host(const uint8_t* frame, uint16_t length);
// Installs send_frame_to_host as the firmware's host transmit sink.
void install_frame_path();

// The activity counts, set to 2 for every frame stored by the controller or taken by the sender.
// Each call returns the count and takes 1 off it when it is above 0 (the loop's step for the
// receive and transmit squares).
inline constexpr int FRAME_ACTIVITY_LIT = 2;
int frame_count_down_receive();
int frame_count_down_transmit();
