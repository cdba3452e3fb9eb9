// The user-mode network backend (contract in user_net.h), the only file that includes libslirp.
//
// The read thread is the host link's, run as a Source: before each wait it asks libslirp for
// its descriptors (slirp_pollfds_fill) and adds the queue's event and the timeout of the next
// timer; after the wait it puts the device's queued frames into libslirp (slirp_input), lets it
// serve its sockets (slirp_pollfds_poll) and runs the timers that are due. libslirp is not
// thread-safe: after the attach only the read thread calls it, and a frame libslirp hands to
// the device (send_packet) may make the device answer at once, inside that call: the answer is
// queued like any other and put in on the next round, never into libslirp from inside itself.
//
// When libslirp has more descriptors than the link waits on, the wait is bounded to a few
// milliseconds and every descriptor is polled again (without waiting) before libslirp serves
// them; the same happens on the busy-poll's tries, which come without a wait of their own.
#include "frontend/host/user_net.h"

#include <arpa/inet.h>
#include <slirp/libslirp.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "firmware/device_snapshot.h"
#include "frontend/host/host_backend.h"
#include "frontend/host/host_link.h"
#include "kernel/sim_entry.h"

namespace {

constexpr int kOverflowWaitMs = 5;     // the wait's bound while descriptors do not all fit
constexpr uint16_t kFtpControlPort = 21;
constexpr std::size_t kMinimumFrame = 60;  // a frame on the wire, without its check sequence
// How often, at most, a device that has sent nothing yet is asked for its stored address.
constexpr int64_t kAskAddressEveryMs = 200;
constexpr auto kLockTry = std::chrono::milliseconds(5);

in_addr address_of(const uint8_t bytes[4]) {
    in_addr address{};
    std::memcpy(&address.s_addr, bytes, 4);  // a.b.c.d is network order already
    return address;
}

// An address the device may have in the NAT's network (not the network, broadcast, host or DNS).
bool device_address_in_network(const uint8_t address[4]) {
    return std::memcmp(address, USER_NET_NETWORK, 3) == 0 && address[3] != 0 && address[3] != 255 &&
           address[3] != USER_NET_HOST[3] && address[3] != USER_NET_DNS[3];
}

std::string dotted(const uint8_t bytes[4]) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

uint16_t get_be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

bool parse_port(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t found = text.find(at, from);
        parts.push_back(text.substr(from, found == std::string::npos ? std::string::npos : found - from));
        if (found == std::string::npos) return parts;
        from = found + 1;
    }
}

short poll_events_of(int slirp_events) {
    short events = 0;
    if (slirp_events & SLIRP_POLL_IN) events |= POLLIN;
    if (slirp_events & SLIRP_POLL_OUT) events |= POLLOUT;
    if (slirp_events & SLIRP_POLL_PRI) events |= POLLPRI;
    if (slirp_events & SLIRP_POLL_ERR) events |= POLLERR;
    if (slirp_events & SLIRP_POLL_HUP) events |= POLLHUP;
    return events;
}

int slirp_events_of(short revents) {
    int events = 0;
    if (revents & POLLIN) events |= SLIRP_POLL_IN;
    if (revents & POLLOUT) events |= SLIRP_POLL_OUT;
    if (revents & POLLPRI) events |= SLIRP_POLL_PRI;
    if (revents & (POLLERR | POLLNVAL)) events |= SLIRP_POLL_ERR;
    if (revents & POLLHUP) events |= SLIRP_POLL_HUP;
    return events;
}

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One of libslirp's timers: it fires once at `expire_ms` (the clock's milliseconds), -1: off.
struct Timer {
    SlirpTimerCb callback = nullptr;  // the old interface's; null: slirp_handle_timer with id
    SlirpTimerId id = SLIRP_TIMER_RA;
    void* callback_opaque = nullptr;
    int64_t expire_ms = -1;
};

class UserNet {
  public:
    ~UserNet() {
        if (!HostLink::on_read_thread()) close();
    }

    bool attach(const std::vector<UserNetForward>& forwards, std::string& error);
    void open();
    void stop() { link_.stop(); }
    void close();
    int send(const uint8_t* frame, uint16_t length);

    bool attached() {
        std::lock_guard<std::mutex> hold(mutex_);
        return slirp_ != nullptr;
    }
    bool reading() const { return link_.started() && !link_.ended(); }
    std::string last_error() {
        std::lock_guard<std::mutex> hold(mutex_);
        return last_error_;
    }
    std::string device_address() {
        std::lock_guard<std::mutex> hold(mutex_);
        return dotted(device_);
    }
    std::string description() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (slirp_ == nullptr) return {};
        std::string text = "the user-mode network 10.0.2.0/24";
        for (std::size_t i = 0; i < forwards_.size(); ++i)
            text += (i == 0 ? " (forwards: " : ", ") + user_net_forward_text(forwards_[i]);
        return forwards_.empty() ? text : text + ")";
    }

  private:
    // libslirp's callbacks.
    static ssize_t send_packet(const void* buffer, size_t length, void* opaque);
    static void guest_error(const char* message, void* opaque);
    static int64_t clock_ns(void*) { return now_ns(); }
    static void* timer_new(SlirpTimerCb callback, void* callback_opaque, void* opaque);
    static void* timer_new_opaque(SlirpTimerId id, void* callback_opaque, void* opaque);
    static void timer_free(void* timer, void* opaque);
    static void timer_mod(void* timer, int64_t expire_ms, void* opaque);
    static void register_poll_fd(int, void*) {}
    static void unregister_poll_fd(int, void*) {}
    static void notify(void*) {}
    static int add_poll(int fd, int events, void* opaque);
    static int get_revents(int index, void* opaque);

    // The read thread's side.
    int fill(pollfd* waits, int room, int& timeout_ms);
    HostLink::ReadResult take(const pollfd* waits, int count, std::string& error);
    bool input_queued();
    void watch_device_frame(const uint8_t* frame, std::size_t length);
    void point_forwards_at(const uint8_t address[4]);
    void ask_device_address();
    void forward_passive_port(uint16_t port);
    int run_due_timers();

    bool bind(const UserNetForward& forward, const uint8_t device[4], std::string& error);
    void unbind(const UserNetForward& forward);

    static const SlirpCb kCallbacks;

    std::mutex mutex_;  // guards the queue, the texts and device_ for the other threads
    Slirp* slirp_ = nullptr;
    int event_fd_ = -1;  // readable while frames wait in the queue
    std::deque<std::vector<uint8_t>> queue_;
    std::string last_error_;
    uint8_t device_[4] = {};  // where the forwards point
    std::vector<UserNetForward> forwards_;
    std::deque<UserNetForward> passive_;  // the passive FTP forwards, oldest first
    HostLink link_;

    // Only the read thread (or the front end's before it starts) touches these.
    std::list<std::unique_ptr<Timer>> timers_;
    std::vector<pollfd> polls_;   // libslirp's descriptors of the last fill
    bool overflowed_ = false;     // the last fill had more than the link waits on
    int delivered_ = 0;           // frames handed to the device
    bool address_known_ = false;  // device_ came from the device (a frame, or its settings)
    int64_t asked_ms_ = -kAskAddressEveryMs;  // when its settings were last read
    std::unique_ptr<DeviceSnapshot> snapshot_;
};

const SlirpCb UserNet::kCallbacks = {
    UserNet::send_packet,
    UserNet::guest_error,
    UserNet::clock_ns,
    UserNet::timer_new,
    UserNet::timer_free,
    UserNet::timer_mod,
    UserNet::register_poll_fd,
    UserNet::unregister_poll_fd,
    UserNet::notify,
    nullptr,  // init_completed
    UserNet::timer_new_opaque,
};

UserNet& user_net() {
    // Constructed on first use, so it is destroyed before the simulation entry's lock.
    static UserNet instance;
    return instance;
}

bool UserNet::bind(const UserNetForward& forward, const uint8_t device[4], std::string& error) {
    errno = 0;
    if (slirp_add_hostfwd(slirp_, forward.udp ? 1 : 0, address_of(forward.host_address), forward.host_port,
                          address_of(device), forward.device_port) == 0)
        return true;
    const int cause = errno;
    const std::string where = dotted(forward.host_address) + ":" + std::to_string(forward.host_port);
    error = "cannot forward " + user_net_forward_text(forward) + ": " +
            (cause == EADDRINUSE ? where + " is taken by another program (choose another host port)"
             : cause != 0        ? "cannot bind " + where + ": " + std::strerror(cause)
                                 : "cannot bind " + where);
    return false;
}

void UserNet::unbind(const UserNetForward& forward) {
    slirp_remove_hostfwd(slirp_, forward.udp ? 1 : 0, address_of(forward.host_address), forward.host_port);
}

bool UserNet::attach(const std::vector<UserNetForward>& forwards, std::string& error) {
    close();
    SlirpConfig config{};
    config.version = 4;
    config.restricted = 0;  // the device reaches what the host lets this user reach
    config.in_enabled = true;
    config.vnetwork = address_of(USER_NET_NETWORK);
    const uint8_t mask[4] = {255, 255, 255, 0};
    config.vnetmask = address_of(mask);
    config.vhost = address_of(USER_NET_HOST);
    config.in6_enabled = false;  // the device speaks IPv4 only
    config.vdhcp_start = address_of(USER_NET_DHCP_START);
    config.vnameserver = address_of(USER_NET_DNS);
    config.disable_host_loopback = false;  // 10.0.2.2 is the host's 127.0.0.1
    config.enable_emu = false;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
        error = std::string("cannot make the user-mode network's event: ") + std::strerror(errno);
        return false;
    }
    Slirp* slirp = slirp_new(&config, &kCallbacks, this);
    if (slirp == nullptr) {
        ::close(event);
        error = "cannot make the user-mode network (libslirp refused its configuration)";
        return false;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    slirp_ = slirp;
    event_fd_ = event;
    std::memcpy(device_, USER_NET_DHCP_START, 4);
    address_known_ = false;
    last_error_.clear();
    for (const UserNetForward& forward : forwards) {
        if (!bind(forward, device_, error)) {
            slirp_cleanup(slirp_);  // closes the forwards bound so far
            slirp_ = nullptr;
            ::close(event_fd_);
            event_fd_ = -1;
            forwards_.clear();
            timers_.clear();
            return false;
        }
        forwards_.push_back(forward);
    }
    return true;
}

void UserNet::close() {
    if (HostLink::on_read_thread()) return;  // the thread never waits for itself
    link_.stop();
    std::lock_guard<std::mutex> hold(mutex_);
    if (slirp_ != nullptr) slirp_cleanup(slirp_);
    slirp_ = nullptr;
    if (event_fd_ >= 0) ::close(event_fd_);
    event_fd_ = -1;
    queue_.clear();
    forwards_.clear();
    passive_.clear();
    timers_.clear();
    polls_.clear();
}

void UserNet::open() {
    // The driver may configure the controller inside a frame delivered by this very thread.
    if (HostLink::on_read_thread() || reading() || !attached()) return;
    HostLink::Source source;
    source.fill = [this](pollfd* waits, int room, int& timeout_ms) { return fill(waits, room, timeout_ms); };
    source.take = [this](const pollfd* waits, int count, std::string& error) { return take(waits, count, error); };
    const bool started = link_.start(std::move(source), [this](const std::string& error) {
        std::lock_guard<std::mutex> hold(mutex_);
        last_error_ = "user-mode network: " + error;
    });
    if (!started) {
        std::lock_guard<std::mutex> hold(mutex_);
        last_error_ = "user-mode network: cannot create the read thread's stop event";
    }
}

int UserNet::send(const uint8_t* frame, uint16_t length) {
    if (frame == nullptr) return 0;
    std::lock_guard<std::mutex> hold(mutex_);
    if (slirp_ == nullptr || queue_.size() >= static_cast<std::size_t>(USER_NET_QUEUE_MOST)) return 0;
    queue_.emplace_back(frame, frame + length);
    const uint64_t one = 1;
    ssize_t written = 0;
    do {
        written = ::write(event_fd_, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    return 1;
}

// libslirp's frame for the device (read thread, inside a libslirp call).
ssize_t UserNet::send_packet(const void* buffer, size_t length, void* opaque) {
    auto* self = static_cast<UserNet*>(opaque);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (length < kMinimumFrame) {
        // libslirp sends frames unpadded; on a wire they are at least 60 bytes.
        uint8_t padded[kMinimumFrame] = {};
        std::memcpy(padded, bytes, length);
        self->link_.deliver(padded, kMinimumFrame);
    } else {
        self->link_.deliver(bytes, length);  // a refused frame (a stop) is lost as on a wire
    }
    ++self->delivered_;
    return static_cast<ssize_t>(length);
}

void UserNet::guest_error(const char* message, void*) {
    std::fprintf(stderr, "kestrel: user-mode network: the device: %s\n", message != nullptr ? message : "?");
}

void* UserNet::timer_new(SlirpTimerCb callback, void* callback_opaque, void* opaque) {
    auto* self = static_cast<UserNet*>(opaque);
    auto timer = std::make_unique<Timer>();
    timer->callback = callback;
    timer->callback_opaque = callback_opaque;
    self->timers_.push_back(std::move(timer));
    return self->timers_.back().get();
}

void* UserNet::timer_new_opaque(SlirpTimerId id, void* callback_opaque, void* opaque) {
    auto* self = static_cast<UserNet*>(opaque);
    auto timer = std::make_unique<Timer>();
    timer->id = id;
    timer->callback_opaque = callback_opaque;
    self->timers_.push_back(std::move(timer));
    return self->timers_.back().get();
}

void UserNet::timer_free(void* timer, void* opaque) {
    auto* self = static_cast<UserNet*>(opaque);
    self->timers_.remove_if([timer](const std::unique_ptr<Timer>& t) { return t.get() == timer; });
}

void UserNet::timer_mod(void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire_ms = expire_ms; }

int UserNet::add_poll(int fd, int events, void* opaque) {
    auto* self = static_cast<UserNet*>(opaque);
    self->polls_.push_back(pollfd{fd, poll_events_of(events), 0});
    return static_cast<int>(self->polls_.size()) - 1;
}

int UserNet::get_revents(int index, void* opaque) {
    auto* self = static_cast<UserNet*>(opaque);
    if (index < 0 || static_cast<std::size_t>(index) >= self->polls_.size()) return 0;
    return slirp_events_of(self->polls_[static_cast<std::size_t>(index)].revents);
}

int UserNet::run_due_timers() {
    const int64_t now_ms = now_ns() / 1000000;
    int fired = 0;
    // A timer's callback may free or re-arm timers: look for one due timer at a time.
    for (int guard = 0; guard < 64; ++guard) {
        Timer* due = nullptr;
        for (const auto& timer : timers_)
            if (timer->expire_ms >= 0 && timer->expire_ms <= now_ms) {
                due = timer.get();
                break;
            }
        if (due == nullptr) break;
        due->expire_ms = -1;
        if (due->callback != nullptr) due->callback(due->callback_opaque);
        else slirp_handle_timer(slirp_, due->id, due->callback_opaque);
        ++fired;
    }
    return fired;
}

int UserNet::fill(pollfd* waits, int room, int& timeout_ms) {
    // A device with a static address may send nothing before a forwarded connection needs it:
    // its settings say where it is (asked before the forwards listen for it, so that no
    // connection waits in a listening socket that is then made again).
    if (!address_known_ && !forwards_.empty()) ask_device_address();
    waits[0] = pollfd{event_fd_, POLLIN, 0};
    polls_.clear();
    uint32_t timeout = UINT32_MAX;
    slirp_pollfds_fill(slirp_, &timeout, add_poll, this);
    int64_t bound = timeout;
    const int64_t now_ms = now_ns() / 1000000;
    for (const auto& timer : timers_)
        if (timer->expire_ms >= 0) bound = std::min(bound, std::max<int64_t>(0, timer->expire_ms - now_ms));
    const int fit = std::min(static_cast<int>(polls_.size()), room - 1);
    overflowed_ = fit < static_cast<int>(polls_.size());
    if (overflowed_) bound = std::min<int64_t>(bound, kOverflowWaitMs);
    std::copy(polls_.begin(), polls_.begin() + fit, waits + 1);
    timeout_ms = bound >= INT_MAX ? -1 : static_cast<int>(bound);
    return 1 + fit;
}

HostLink::ReadResult UserNet::take(const pollfd* waits, int count, std::string&) {
    const int delivered_before = delivered_;
    uint64_t drained = 0;
    while (::read(event_fd_, &drained, sizeof drained) > 0) {
    }
    const bool sent = input_queued();
    // The busy-poll's tries and a wait after an overflowing fill do not say how every descriptor
    // is: ask again without waiting (libslirp's descriptors may have changed with the input).
    bool any = false;
    for (int i = 0; i < count; ++i) any = any || waits[i].revents != 0;
    if (overflowed_ || !any || sent) {
        polls_.clear();
        uint32_t unused = UINT32_MAX;
        slirp_pollfds_fill(slirp_, &unused, add_poll, this);
        if (!polls_.empty()) ::poll(polls_.data(), polls_.size(), 0);
    } else {
        for (int i = 1; i < count; ++i) polls_[static_cast<std::size_t>(i - 1)].revents = waits[i].revents;
    }
    bool ready = false;
    for (const pollfd& p : polls_) ready = ready || p.revents != 0;
    slirp_pollfds_poll(slirp_, 0, get_revents, this);
    const int fired = run_due_timers();
    if (link_.stop_requested()) return HostLink::ReadResult::stopped;
    return sent || ready || fired != 0 || delivered_ != delivered_before ? HostLink::ReadResult::more
                                                                          : HostLink::ReadResult::empty;
}

bool UserNet::input_queued() {
    bool any = false;
    // Bounded, so that a device that answers every frame at once cannot hold the thread here.
    for (int n = 0; n < USER_NET_QUEUE_MOST; ++n) {
        std::vector<uint8_t> frame;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (queue_.empty()) break;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        watch_device_frame(frame.data(), frame.size());
        slirp_input(slirp_, frame.data(), static_cast<int>(frame.size()));
        any = true;
    }
    return any;
}

// Learns the device's address from the frames it sends (ARP's sender, IPv4's source) and
// forwards the passive ports its FTP server offers, before libslirp sees the frame.
void UserNet::watch_device_frame(const uint8_t* frame, std::size_t length) {
    if (length < 14 + 20) return;
    const uint16_t type = get_be16(frame + 12);
    const uint8_t* source = nullptr;
    if (type == 0x0806 && length >= 14 + 28) source = frame + 14 + 14;  // ARP sender protocol address
    if (type == 0x0800 && (frame[14] >> 4) == 4) source = frame + 14 + 12;
    if (source == nullptr) return;
    if (device_address_in_network(source)) {
        address_known_ = true;
        if (std::memcmp(source, device_, 4) != 0) point_forwards_at(source);
    }
    if (type != 0x0800) return;
    // An FTP reply from port 21: "227 ... (h1,h2,h3,h4,p1,p2)".
    const std::size_t ip_length = static_cast<std::size_t>(frame[14] & 0x0F) * 4;
    if (frame[14 + 9] != 6 || ip_length < 20 || length < 14 + ip_length + 20) return;
    const uint8_t* tcp = frame + 14 + ip_length;
    if (get_be16(tcp) != kFtpControlPort) return;
    const std::size_t tcp_length = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    const std::size_t total = std::min<std::size_t>(get_be16(frame + 16), length - 14);
    if (tcp_length < 20 || ip_length + tcp_length >= total) return;
    const std::string payload(reinterpret_cast<const char*>(tcp + tcp_length), total - ip_length - tcp_length);
    if (payload.rfind("227", 0) != 0) return;
    const std::size_t open = payload.find('(');
    const std::size_t close_at = payload.find(')', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close_at == std::string::npos) return;
    const std::vector<std::string> numbers = split(payload.substr(open + 1, close_at - open - 1), ',');
    if (numbers.size() != 6) return;
    uint16_t high = 0;
    uint16_t low = 0;
    // parse_port refuses 0: a port byte of 0 is read as a one-digit number by hand.
    auto byte_of = [](const std::string& text, uint16_t& value) {
        if (text == "0") {
            value = 0;
            return true;
        }
        return parse_port(text, value) && value <= 255;
    };
    if (!byte_of(numbers[4], high) || !byte_of(numbers[5], low)) return;
    const auto port = static_cast<uint16_t>(high << 8 | low);
    if (port != 0) forward_passive_port(port);
}

void UserNet::ask_device_address() {
    const int64_t now_ms = now_ns() / 1000000;
    if (now_ms - asked_ms_ < kAskAddressEveryMs) return;
    asked_ms_ = now_ms;
    if (!snapshot_) snapshot_ = std::make_unique<DeviceSnapshot>();
    {
        std::unique_lock<std::timed_mutex> hold(simulation_lock(), std::defer_lock);
        while (!hold.try_lock_for(kLockTry))
            if (link_.stop_requested()) return;
        take_device_snapshot(*snapshot_);
    }
    if (!snapshot_->has_network || !device_address_in_network(snapshot_->ip)) return;
    address_known_ = true;
    if (std::memcmp(snapshot_->ip, device_, 4) != 0) point_forwards_at(snapshot_->ip);
}

void UserNet::point_forwards_at(const uint8_t address[4]) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::memcpy(device_, address, 4);
    }
    // Listening sockets are made again for the new address; connections made stay as they are.
    for (const UserNetForward& forward : forwards_) {
        unbind(forward);
        std::string error;
        if (!bind(forward, address, error)) std::fprintf(stderr, "kestrel: user-mode network: %s\n", error.c_str());
    }
    for (const UserNetForward& forward : passive_) unbind(forward);
    passive_.clear();
}

void UserNet::forward_passive_port(uint16_t port) {
    for (const UserNetForward& control : forwards_) {
        if (!control.ftp) continue;
        UserNetForward data = control;
        data.ftp = false;
        data.host_port = port;
        data.device_port = port;
        const bool known = std::any_of(passive_.begin(), passive_.end(), [&](const UserNetForward& f) {
            return f.host_port == port && std::memcmp(f.host_address, data.host_address, 4) == 0;
        });
        if (known) continue;
        std::string error;
        if (!bind(data, device_, error)) {
            std::fprintf(stderr, "kestrel: user-mode network: the passive FTP transfer fails: %s\n", error.c_str());
            continue;
        }
        passive_.push_back(data);
        if (passive_.size() > static_cast<std::size_t>(USER_NET_PASSIVE_MOST)) {
            unbind(passive_.front());
            passive_.pop_front();
        }
    }
}

}  // namespace

bool user_net_parse_forward(const std::string& option, const std::string& value, UserNetForward& forward,
                            std::string& error) {
    forward = UserNetForward{};
    std::vector<std::string> parts = split(value, ':');
    const bool ftp = option == "--forward-ftp";
    const std::string expected =
        ftp ? "[ADDR:]HOSTPORT" : "tcp:[ADDR:]HOSTPORT:DEVICEPORT or udp:[ADDR:]HOSTPORT:DEVICEPORT";
    auto refuse = [&](const std::string& why) {
        error = "bad " + option + " '" + value + "': " + why + " (" + expected + ")";
        return false;
    };
    if (ftp) {
        forward.ftp = true;
        forward.device_port = kFtpControlPort;
        parts.insert(parts.begin(), "tcp");
        parts.push_back("21");
    } else if (option != "--forward") {
        return refuse("unknown option");
    }
    if (parts.size() != 3 && parts.size() != 4) return refuse("wrong number of fields");
    if (parts[0] == "udp") forward.udp = true;
    else if (parts[0] != "tcp") return refuse("the protocol is tcp or udp");
    if (parts.size() == 4 && inet_pton(AF_INET, parts[1].c_str(), forward.host_address) != 1)
        return refuse("'" + parts[1] + "' is no IPv4 address");
    if (!parse_port(parts[parts.size() - 2], forward.host_port)) return refuse("the host port is 1 to 65535");
    if (!parse_port(parts.back(), forward.device_port)) return refuse("the device port is 1 to 65535");
    return true;
}

std::string user_net_forward_text(const UserNetForward& forward) {
    return std::string(forward.udp ? "udp " : "tcp ") + dotted(forward.host_address) + ":" +
           std::to_string(forward.host_port) + " -> device port " + std::to_string(forward.device_port) +
           (forward.ftp ? " and its passive ports" : "");
}

bool user_net_attach(const std::vector<UserNetForward>& forwards, std::string& error) {
    return user_net().attach(forwards, error);
}
bool user_net_attached() { return user_net().attached(); }
std::string user_net_device_address() { return user_net().device_address(); }
void user_net_open() { user_net().open(); }
void user_net_stop() { user_net().stop(); }
void user_net_close() { user_net().close(); }
bool user_net_reading() { return user_net().reading(); }
std::string user_net_last_error() { return user_net().last_error(); }
int user_net_send(const uint8_t* frame, uint16_t length) { return user_net().send(frame, length); }

namespace {

// The row's operations.
bool user_net_attach_row(const HostChoice& choice, std::string& error, std::string&) {
    std::vector<UserNetForward> forwards;
    for (const auto& [option, value] : choice.settings) {
        UserNetForward forward;
        if (!user_net_parse_forward(option, value, forward, error)) return false;
        forwards.push_back(forward);
    }
    return user_net_attach(forwards, error);
}

bool user_net_begin(const HostChoice&, int) { return true; }  // NIC.ini stays as it is

std::string user_net_attached_to() { return user_net().description(); }

constexpr const char* kSettings[] = {"--forward", "--forward-ftp", nullptr};

}  // namespace

const HostBackendInfo USER_NET_HOST_BACKEND = {
    "user-net",
    "--user-net",
    nullptr,  // a flag: the NAT is this process's own
    user_net_attach_row,
    user_net_begin,
    user_net_open,
    user_net_stop,
    user_net_open,  // the reading goes on after a playback
    user_net_close,
    user_net_send,
    user_net_reading,
    user_net_attached_to,
    user_net_last_error,
    nullptr,  // the attach step catches what cannot be opened
    false,
    kSettings,
};
