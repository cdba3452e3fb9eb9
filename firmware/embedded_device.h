// The embedding interface: simulated devices as objects, for programs and tests that hold one or
// many devices in one process (a virtual LAN, two devices in one test, a fleet in lockstep).
// Header-only, over the device context (chip/device_context.h) and the simulation entry
// (kernel/sim_entry.h). The board is the build's: one library per board.
//
//     kestrel::DeviceOptions options;
//     options.mac = {0x02, 0, 0, 0, 0, 0x0A};
//     options.ip = {192, 168, 0, 10};
//     kestrel::EmbeddedDevice device(options);          // SIM_START: the firmware runs
//     device.tick();                                    // one 50 ms tick
//     device.receive(frame.data(), frame.size());       // a frame from the wire
//     for (auto& sent : device.take_sent()) ...;        // what it transmitted meanwhile
//     device.reset();                                   // power-on again, in place
//
// Threads: every call enters the device's context on the calling thread for its duration and
// runs the simulation entry, which holds the device's own lock; so different devices run at once
// on different threads, and calls on one device from several threads take turns. The frames a
// device transmits are kept in the object (the device's transmit sink) until take_sent.
//
// DeviceView is the same set of calls on a context the caller keeps (not destroyed with the
// view): process_device() is the programs' one device, the process's default context.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boards/board.h"
#include "chip/chip.h"
#include "chip/device_context.h"
#include "chip/flash.h"
#include "chip/host_file.h"
#include "chip/host_interface.h"
#include "chip/report.h"
#include "firmware/device_snapshot.h"
#include "kernel/sim_entry.h"
#if KESTREL_HAS_ETHERNET
#include "drivers/parameters.h"
#include "tcpip/network_parameters.h"
#endif

namespace kestrel {

using Frame = std::vector<uint8_t>;

// A non-owning handle on one device's context.
class DeviceView {
public:
    explicit DeviceView(DeviceContext* context) : context_(context) {}

    DeviceContext* context() const { return context_; }

    // The simulation entry on this device (kernel/sim_entry.h for the operations).
    int32_t entry(uint32_t op, SimArgs& args) const {
        DeviceContextScope scope(context_);
        return simulation_entry(op, args);
    }

    // Runs `work` with this device current and its simulation lock held, between entry calls:
    // for reading the device's records (ports, status, the stack's tables) from the host.
    template <typename Work>
    decltype(auto) inspect(Work&& work) const {
        DeviceContextScope scope(context_);
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        return std::forward<Work>(work)();
    }

    // SIM_TICK into `report` (FRONT_END_BUFFER_SIZE bytes, the front-end records); the result
    // of the tick (SIM_RESET and the others of kernel/sim_entry.h, or the report's result).
    int32_t tick(uint8_t* report) const {
        SimArgs args{report, nullptr, 0};
        return entry(SIM_TICK, args);
    }

    // SIM_ETHERNET_RX: 1 when the controller stored the frame, 0 when it refused it (or the
    // firmware has not started). The firmware's passes run inside the call.
    int32_t receive(const uint8_t* frame, uint16_t length) const {
        SimArgs args{&length, const_cast<uint8_t*>(frame), 0};
        entry(SIM_ETHERNET_RX, args);
        return args.result;
    }

    void uart_receive(uint8_t port, const uint8_t* bytes, uint16_t length) const {
        if (port > 2) return;
        SimArgs args{&length, const_cast<uint8_t*>(bytes), 0};
        entry(SIM_UART0_RX + port, args);
    }

    // Toggles the input pin `column` (0..7) of port `port` (0: A), as a click on it does.
    void toggle_pin(uint8_t port, uint8_t column) const {
        SimArgs args{&port, &column, 0};
        entry(SIM_PORT_INPUT, args);
    }

    // SIM_SAVE_FLASH: true when the flash reached its host file (always for one in memory).
    bool save_flash() const {
        SimArgs args{};
        return entry(SIM_SAVE_FLASH, args) == 0;
    }

    struct Port {
        uint8_t data;       // GPIODATA: the level of every pin
        uint8_t direction;  // GPIODIR: set bits are outputs
    };
    // Port `port` (0: A) as the firmware last left it; {0, 0} for a port the board lacks.
    Port port(int port) const {
        if (port < 0 || port >= board::kPortCount) return {0, 0};
        return inspect([port] {
            const GpioPort& gpio = chip().gpio[static_cast<std::size_t>(port)];
            return Port{static_cast<uint8_t>(gpio.GPIODATA), static_cast<uint8_t>(gpio.GPIODIR)};
        });
    }

    // The copy of the stack's records and the flash files (firmware/device_snapshot.h).
    DeviceSnapshot snapshot() const {
        return inspect([] {
            DeviceSnapshot copy;
            take_device_snapshot(copy);
            return copy;
        });
    }

    bool started() const {
        return inspect([] { return kernel_started(); });
    }

    // The flash window's bytes (FLASH_WINDOW_SIZE, as its host file holds them).
    std::vector<uint8_t> flash_image() const {
        return inspect([] {
            const uint8_t* window = flash_pointer(FLASH_WINDOW_START);
            return std::vector<uint8_t>(window, window + FLASH_WINDOW_SIZE);
        });
    }

#if KESTREL_HAS_ETHERNET
    // The address text "IP : MAC" and its suffix, as the window shows it.
    std::string address_text() const {
        return inspect([] {
            char text[ADDRESS_TEXT_SIZE] = {};
            build_address_text(text);
            return std::string(text);
        });
    }
    // The network record in use (addresses in network order).
    NetworkParameters network() const {
        return inspect([] { return network_parameters; });
    }
#endif

private:
    DeviceContext* context_;
};

// The programs' one device: the process's default context (every thread that entered no other
// device runs it).
inline DeviceView process_device() { return DeviceView(current_device_context()); }

// What a new device is made with.
struct DeviceOptions {
    // The flash: a folder (its FLASH_LM3SXXXX.ini, locked with FLASH_LM3SXXXX.ini.lock beside
    // it for as long as the device lives), else a file, else the flash lives in memory only,
    // starting from `flash_image` (the window's bytes; empty: erased).
    std::string flash_folder;
    std::string flash_file;
    std::vector<uint8_t> flash_image;
    // The random-seed word (0: the firmware's default seed).
    uint64_t seed = 0;
    // The time servers the TIME client asks (chip/host_interface.h); none given: 0.0.0.0, so the
    // client stays quiet. std::nullopt: the firmware's own table.
    std::optional<std::vector<std::array<uint8_t, 4>>> time_servers = std::vector<std::array<uint8_t, 4>>{};
#if KESTREL_HAS_ETHERNET
    // Given a MAC, the device starts with these network settings (written to its parameter
    // store after SIM_START, before the first tick loads them): the MAC, the IPv4 address, mask
    // and gateway (the DNS server is the gateway). Without one the flash's settings count.
    std::optional<std::array<uint8_t, 6>> mac;
    std::array<uint8_t, 4> ip{192, 168, 0, 3};
    std::array<uint8_t, 4> mask{255, 255, 254, 0};
    std::array<uint8_t, 4> gateway{192, 168, 0, 1};
#endif
};

// A device of its own: created and started by the constructor, destroyed (every record, the
// folder lock) by the destructor. When the flash folder's lock cannot be taken the device is
// not started: ok() is false and error() says why; every other call then does nothing.
class EmbeddedDevice {
public:
    explicit EmbeddedDevice(const DeviceOptions& options = {})
        : options_(options), context_(device_context_create()), report_(FRONT_END_BUFFER_SIZE, 0) {
        DeviceContextScope scope(context_);
        if (!options.flash_folder.empty()) {
            lock_path_ = options.flash_folder + "/" + FLASH_LOCK_FILE;
            if (host_folder_lock_held(lock_path_.c_str())) {
                fail("another device of this process uses the folder " + options.flash_folder);
                return;
            }
            const FolderLock lock = host_folder_lock(lock_path_.c_str());
            if (lock.state == FolderLockState::held || lock.state == FolderLockState::refused) {
                fail("the flash folder " + options.flash_folder + " is locked or its lock cannot be used");
                return;
            }
            if (lock.state != FolderLockState::taken) lock_path_.clear();
        }
        power_on(options_.flash_image, true);
        options_.flash_image = {};  // in the flash now; a reset carries the flash itself over
        ok_ = true;
    }

    ~EmbeddedDevice() {
        device_context_destroy(context_);
        if (!lock_path_.empty()) host_folder_unlock(lock_path_.c_str());
    }

    EmbeddedDevice(const EmbeddedDevice&) = delete;
    EmbeddedDevice& operator=(const EmbeddedDevice&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& title() const { return title_; }
    DeviceView view() const { return DeviceView(context_); }

    // One tick; the front-end records it wrote stay in report() until the next tick (all zero
    // after a tick that wrote none: the result was 0).
    int32_t tick() {
        if (!ok_) return 0;
        // The firmware writes the buffer only when it reports something (a result other than
        // 0): only then does it need clearing, as the front end does.
        if (report_written_) std::fill(report_.begin(), report_.end(), 0);
        const int32_t result = view().tick(report_.data());
        report_written_ = result != 0;
        return result;
    }
    const std::vector<uint8_t>& report() const { return report_; }

    int32_t receive(const uint8_t* frame, std::size_t length) {
        if (!ok_ || length > UINT16_MAX) return 0;
        return view().receive(frame, static_cast<uint16_t>(length));
    }
    int32_t receive(const Frame& frame) { return receive(frame.data(), frame.size()); }

    // A reset in place, as the chip's power-on: every record of the device is made anew and the
    // firmware starts again from its flash, which survives (saved to its host file first, or
    // carried over in memory); the network settings are the flash's now. Frames sent and not
    // taken are dropped. False (nothing done) for a device that did not start.
    bool reset() {
        if (!ok_) return false;
        std::vector<uint8_t> image;
        inspect_flash_before_reset(image);
        device_context_destroy(context_);
        context_ = device_context_create();
        sent_.clear();
        report_written_ = true;  // the last report goes with the old firmware
        DeviceContextScope scope(context_);
        power_on(image, false);
        return true;
    }

    // The frames transmitted since the last take, oldest first.
    std::vector<Frame> take_sent() {
        return view().inspect([this] { return std::exchange(sent_, {}); });
    }

private:
    // Gives the device its flash, seed, time servers and transmit sink and runs SIM_START, in
    // the device's context (entered by the caller); with `first_start`, the network settings
    // of the options are written to its parameter store.
    void power_on(const std::vector<uint8_t>& memory_image, bool first_start) {
        if (!options_.flash_folder.empty())
            flash_set_host_file((options_.flash_folder + "/" + FLASH_HOST_FILE).c_str());
        else if (!options_.flash_file.empty())
            flash_set_host_file(options_.flash_file.c_str());
        else
            flash_set_memory_image(memory_image.data(), static_cast<uint32_t>(memory_image.size()));
        set_random_seed_word(options_.seed);
        if (options_.time_servers.has_value()) {
            std::vector<std::array<uint8_t, 4>> servers = *options_.time_servers;
            if (servers.empty()) servers.push_back({0, 0, 0, 0});
            if (servers.size() > HOST_TIME_SERVER_MAX) servers.resize(HOST_TIME_SERVER_MAX);
            set_host_time_servers(reinterpret_cast<const uint8_t(*)[4]>(servers.data()),
                                  static_cast<uint8_t>(servers.size()));
        }
        set_host_transmit_sink(&EmbeddedDevice::record_sent, this);
        SimLocalTime time{2026, 1, 4, 1, 12, 0, 0};
        char title[BOARD_TITLE_SIZE] = {};
        SimArgs args{&time, title, 0};
        simulation_entry(SIM_START, args);
        title_ = title;
#if KESTREL_HAS_ETHERNET
        if (first_start && options_.mac.has_value()) {
            NetworkParameters p = network_parameters_defaults();
            std::memcpy(p.mac_address, options_.mac->data(), 6);
            std::memcpy(p.ip_address, options_.ip.data(), 4);
            std::memcpy(p.subnet_mask, options_.mask.data(), 4);
            std::memcpy(p.default_gateway, options_.gateway.data(), 4);
            std::memcpy(p.dns_server, options_.gateway.data(), 4);
            uint8_t block[NETWORK_PARAMETERS_SIZE];
            network_parameters_to_bytes(p, block);
            std::lock_guard<std::timed_mutex> hold(simulation_lock());
            par_write(PAR_TEMPORARY_REF | NETWORK_PARAMETERS_OFFSET, block, NETWORK_PARAMETERS_SIZE);
            par_action(PAR_VALIDATE_TEMPORARY);
        }
#else
        (void)first_start;
#endif
    }

    // The flash as it must survive a reset: the window's bytes for a device in memory; a
    // device with a host file saves it there.
    void inspect_flash_before_reset(std::vector<uint8_t>& image) {
        view().inspect([&] {
            if (flash_host_file() == nullptr) {
                const uint8_t* window = flash_pointer(FLASH_WINDOW_START);
                image.assign(window, window + FLASH_WINDOW_SIZE);
            } else {
                flash_save();
            }
        });
    }

    static int record_sent(void* context, const uint8_t* frame, uint16_t length) {
        static_cast<EmbeddedDevice*>(context)->sent_.emplace_back(frame, frame + length);
        return 1;
    }
    void fail(std::string text) {
        error_ = std::move(text);
        lock_path_.clear();
    }

    DeviceOptions options_;
    DeviceContext* context_;
    std::vector<uint8_t> report_;
    std::vector<Frame> sent_;  // written by the device under its lock
    std::string title_;
    std::string lock_path_;  // the folder lock this device holds, or empty
    std::string error_;
    bool ok_ = false;
    bool report_written_ = false;  // the last tick wrote records into report_
};

}  // namespace kestrel
