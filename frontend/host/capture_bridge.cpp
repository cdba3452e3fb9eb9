// The packet-capture bridge (contract in capture_bridge.h).
//
// The capture is opened with immediate mode, so every frame is delivered at once instead of in
// batches, and non-blocking; the read thread is the host link's (frontend/host_link.h), which
// sleeps on the capture's descriptor and its stop event, and this file's reader takes what the
// library holds. Only incoming frames are captured (the kernel leaves outgoing ones out where
// it can); the driver's address filter still refuses the device's own frames, which a second
// capture on the same adapter would show.
//
// Threads: the front end's thread owns the selection (chosen adapter, names, NIC setting) and
// starts and stops the read thread. The handle is used by the read thread (reading) and by
// capture_send on whichever thread holds the simulation lock; `handle_mutex` guards the handle
// against being closed while a frame is sent, and is never held while the simulation lock is
// awaited.
#include "frontend/host/capture_bridge.h"

#include <pcap/pcap.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "chip/host_file.h"
#include "chip/host_interface.h"
#include "frontend/host/frame_path.h"
#include "frontend/host/host_backend.h"
#include "frontend/host/host_link.h"

namespace {

constexpr int kSnapLength = 65536;
constexpr int kReadErrorPauseMs = 2000;
constexpr uint8_t kNoAdapterByte = 0;
constexpr int kHighestStorableSetting = 0xFF - '0';
static_assert(CAPTURE_MAX_FRAME == HOST_LINK_MAX_FRAME);

class Bridge {
  public:
    ~Bridge() {
        // A normal end has stopped the capture already; at an exit from the read thread itself
        // the link leaves the thread to end with the process.
        if (!HostLink::on_read_thread()) stop();
    }

    // Selection: front end's thread only.
    int chosen = -1;
    int setting = -1;
    std::string adapter_name;
    bool named_for_run = false;  // the run's adapter came from the command line, not NIC.ini

    void open();
    void stop();
    bool is_open() {
        std::lock_guard<std::mutex> hold(handle_mutex_);
        return handle_ != nullptr;
    }
    std::string last_error() {
        std::lock_guard<std::mutex> hold(handle_mutex_);
        return last_error_;
    }
    int send(const uint8_t* frame, uint16_t length);
    // One captured frame into the simulation (read thread). False when the stop request ended
    // the wait for the simulation lock: the frame is dropped then.
    bool deliver(const pcap_pkthdr& header, const u_char* data);

  private:
    HostLink::ReadResult read_ready(pcap_t* capture, short revents, std::string& error);
    void close_after_read_error(pcap_t* capture, const std::string& text);
    void set_error(const std::string& text) {
        std::lock_guard<std::mutex> hold(handle_mutex_);
        last_error_ = text;
    }

    std::string name_to_open_;
    std::mutex handle_mutex_;
    pcap_t* handle_ = nullptr;  // non-null while the capture is open
    std::string last_error_;
    HostLink link_;
};

Bridge& bridge() {
    // Constructed on first use, so it is destroyed before the simulation entry's lock.
    static Bridge instance;
    return instance;
}

// The library drops outgoing frames (the device's own among them) only after the kernel has
// copied each into the capture's ring and woken the read thread for it. Where the kernel can,
// it leaves them out itself; where it cannot, the library's direction filter does as before.
void ignore_outgoing(int descriptor) {
#ifdef PACKET_IGNORE_OUTGOING
    const int on = 1;
    (void)::setsockopt(descriptor, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
#else
    (void)descriptor;
#endif
}

pcap_t* open_adapter(const std::string& name, std::string& error) {
    char text[PCAP_ERRBUF_SIZE] = {};
    pcap_t* capture = pcap_create(name.c_str(), text);
    if (capture == nullptr) {
        error = text;
        return nullptr;
    }
    pcap_set_snaplen(capture, kSnapLength);
    pcap_set_promisc(capture, 1);
    pcap_set_immediate_mode(capture, 1);
    const int status = pcap_activate(capture);
    if (status < 0) {
        error = std::string(pcap_statustostr(status));
        const char* detail = pcap_geterr(capture);
        if (detail != nullptr && *detail != '\0') error += std::string(": ") + detail;
        pcap_close(capture);
        return nullptr;
    }
    // Without direction support the address filter still keeps the device's own frames out.
    pcap_setdirection(capture, PCAP_D_IN);
    if (pcap_setnonblock(capture, 1, text) < 0 || pcap_get_selectable_fd(capture) < 0) {
        error = text[0] != '\0' ? text : "the adapter offers no descriptor to wait on";
        pcap_close(capture);
        return nullptr;
    }
    ignore_outgoing(pcap_get_selectable_fd(capture));
    return capture;
}

void Bridge::open() {
    // The driver may configure the controller inside a frame delivered by this very thread;
    // the capture it asks for is the one already open.
    if (HostLink::on_read_thread()) return;
    if (adapter_name.empty()) return;
    stop();  // the old read thread is gone before its name is replaced
    name_to_open_ = adapter_name;
    std::string error;
    pcap_t* capture = open_adapter(name_to_open_, error);
    if (capture == nullptr) {
        set_error(name_to_open_ + ": " + error);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(handle_mutex_);
        handle_ = capture;
    }
    const bool started = link_.start(
        pcap_get_selectable_fd(capture),
        [this, capture](short revents, std::string& failure) { return read_ready(capture, revents, failure); },
        [this, capture](const std::string& failure) { close_after_read_error(capture, failure); });
    if (!started) {
        std::lock_guard<std::mutex> hold(handle_mutex_);
        pcap_close(handle_);
        handle_ = nullptr;
        last_error_ = "cannot create the read thread's stop event";
    }
}

void Bridge::stop() {
    if (HostLink::on_read_thread()) return;  // the thread never waits for itself
    link_.stop();
    std::lock_guard<std::mutex> hold(handle_mutex_);
    if (handle_ != nullptr) pcap_close(handle_);
    handle_ = nullptr;
}

int Bridge::send(const uint8_t* frame, uint16_t length) {
    std::lock_guard<std::mutex> hold(handle_mutex_);
    if (handle_ == nullptr || frame == nullptr) return 0;
    set_host_transmit_busy(true);
    const int result = pcap_sendpacket(handle_, frame, length);
    set_host_transmit_busy(false);
    return result == 0 ? 1 : 0;
}

void Bridge::close_after_read_error(pcap_t* capture, const std::string& text) {
    {
        std::lock_guard<std::mutex> hold(handle_mutex_);
        last_error_ = name_to_open_ + ": " + (text.empty() ? std::string("read error") : text);
        if (handle_ == capture) {
            pcap_close(handle_);
            handle_ = nullptr;
        }
    }
    link_.pause(kReadErrorPauseMs);  // before the thread ends; a stop request cuts it short
}

bool Bridge::deliver(const pcap_pkthdr& header, const u_char* data) {
    if (header.caplen != header.len) return true;  // cut by the library: dropped
    return link_.deliver(data, header.caplen);
}

// What pcap_dispatch hands each frame to.
struct DispatchContext {
    Bridge* bridge;
    pcap_t* capture;
    bool stopped;  // the stop request ended a wait for the simulation lock
};

void dispatch_frame(u_char* user, const pcap_pkthdr* header, const u_char* data) {
    auto* context = reinterpret_cast<DispatchContext*>(user);
    if (context->stopped) return;
    if (!context->bridge->deliver(*header, data)) {
        context->stopped = true;
        pcap_breakloop(context->capture);
    }
}

HostLink::ReadResult Bridge::read_ready(pcap_t* capture, short revents, std::string& error) {
    DispatchContext context{this, capture, false};
    // Non-blocking: takes what the ring holds (at most a batch) and returns.
    const int frames =
        pcap_dispatch(capture, HOST_LINK_FRAMES_PER_WAKE, dispatch_frame, reinterpret_cast<u_char*>(&context));
    if (context.stopped || frames == PCAP_ERROR_BREAK) return HostLink::ReadResult::stopped;
    if (frames < 0) {
        const char* text = pcap_geterr(capture);
        error = text != nullptr ? text : "";
        return HostLink::ReadResult::failed;
    }
    // The descriptor reports a failure but the library has nothing: the adapter is gone.
    if (frames == 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        error = "the adapter reported an error";
        return HostLink::ReadResult::failed;
    }
    return frames != 0 ? HostLink::ReadResult::more : HostLink::ReadResult::empty;
}

}  // namespace

int nic_setting_load() {
    Bridge& b = bridge();
    b.setting = -1;
    const int fd = ::open(NIC_HOST_FILE, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return b.setting;
    uint8_t byte = kNoAdapterByte;
    ssize_t n = 0;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n == 1 && byte != kNoAdapterByte) {
        const int value = byte - '0';
        b.setting = value >= 0 ? value : -1;
    }
    return b.setting;
}

void nic_setting_save() {
    const int setting = bridge().setting;
    const uint8_t byte = (setting >= 0 && setting <= kHighestStorableSetting)
                             ? static_cast<uint8_t>('0' + setting) : kNoAdapterByte;
    // A file that cannot be written loses the setting without a message.
    host_file_replace(NIC_HOST_FILE, &byte, 1);
}

int nic_setting() { return bridge().setting; }
void set_nic_setting(int setting) { bridge().setting = setting < 0 ? -1 : setting; }

std::vector<CaptureAdapter> capture_adapters() {
    std::vector<CaptureAdapter> adapters;
    char text[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t* list = nullptr;
    if (pcap_findalldevs(&list, text) != 0) return adapters;
    for (const pcap_if_t* adapter = list; adapter != nullptr; adapter = adapter->next) {
        adapters.push_back({adapter->name != nullptr ? adapter->name : "",
                            adapter->description != nullptr ? adapter->description : ""});
    }
    pcap_freealldevs(list);
    return adapters;
}

int capture_adapter_number(const std::string& name) {
    if (name.empty()) return -1;
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (adapters[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

void capture_select_adapter(int n) {
    if (n < 0) return;
    const std::vector<CaptureAdapter> adapters = capture_adapters();
    if (adapters.empty()) return;
    Bridge& b = bridge();
    if (static_cast<std::size_t>(n) < adapters.size() && !adapters[static_cast<std::size_t>(n)].name.empty()) {
        b.chosen = n;
        b.adapter_name = adapters[static_cast<std::size_t>(n)].name;
    }
}

int capture_chosen_adapter() { return bridge().chosen; }
std::string capture_adapter_name() { return bridge().adapter_name; }

void capture_open() { bridge().open(); }
void capture_stop() { bridge().stop(); }

void capture_restart() {
    capture_select_adapter(bridge().setting);
    capture_open();
}

bool capture_is_open() { return bridge().is_open(); }
std::string capture_last_error() { return bridge().last_error(); }

int capture_send(const uint8_t* frame, uint16_t length) { return bridge().send(frame, length); }

void capture_install_host_hooks() {
    install_frame_path();
    set_host_frame_sender(capture_send);
    set_host_adapter_opener(capture_open);
}

namespace {

// The row's operations: the adapter of the run, from the command line or NIC.ini.
bool capture_check(const HostChoice& choice, std::string& error, std::string&) {
    const std::string& name = choice.name;
    if (name.empty() || capture_adapter_number(name) >= 0) return true;
    error = "no network adapter named '" + name + "' (ip link lists them)";
    return false;
}

bool capture_begin(const HostChoice& choice, int nic_setting) {
    Bridge& b = bridge();
    b.named_for_run = !choice.name.empty() || choice.none;
    capture_select_adapter(choice.none ? -1 : b.named_for_run ? capture_adapter_number(choice.name) : nic_setting);
    return b.named_for_run;
}

// The end of a playback opens the live capture again: the adapter of the NIC setting, or in a
// run with a named adapter that one, not the one NIC.ini names.
void capture_resume() {
    if (bridge().named_for_run) {
        capture_open();
    } else {
        capture_restart();
    }
}

std::string capture_attached_to() {
    return capture_chosen_adapter() >= 0 ? "the network adapter " + capture_adapter_name() : std::string();
}

std::string capture_open_failure(const std::string& error) {
    std::string message = "cannot open the network adapter '" + capture_adapter_name() + "': " + error;
    if (error.find("ermission") != std::string::npos || error.find("not permitted") != std::string::npos)
        message += "\n(capturing needs root or the capabilities: sudo setcap cap_net_raw,cap_net_admin=eip PROGRAM;\n"
                   "--tap NAME or --no-network run without them, whatever NIC.ini names)";
    return message;
}

}  // namespace

const HostBackendInfo CAPTURE_HOST_BACKEND = {
    "capture", "--interface", "an adapter name", capture_check, capture_begin, capture_open, capture_stop,
    capture_resume, capture_stop, capture_send, capture_is_open, capture_attached_to, capture_last_error,
    capture_open_failure, true, nullptr,
};
