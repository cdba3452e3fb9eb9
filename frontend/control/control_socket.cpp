// The control socket (contract in control_socket.h). Everything below the atomics is touched
// only with simulation_lock() held: the client list and buffers, the waiting run calls and the
// front end's view; the control thread closes a client's descriptor only under the lock, so
// the main thread may write to it while it holds the lock.
#include "frontend/control/control_socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "firmware/device_snapshot.h"
#include "frontend/control/hex_text.h"
#include "frontend/control/control_methods.h"
#include "frontend/control/run_conditions.h"
#include "frontend/display/serial_lines.h"
#include "frontend/host/frame_path.h"
#include "frontend/host/serial_port.h"
#include "kernel/sim_entry.h"

namespace {

constexpr std::size_t kReadChunk = 65536;
constexpr int kListenBacklog = 16;
constexpr auto kFlushBound = std::chrono::milliseconds(500);
// The deepest nesting of arrays and objects a request may have. Copying, comparing and writing a
// JSON value recurse once per level, so a line of 64 KiB of brackets would overflow the control
// thread's stack; no method's parameters nest more than a few levels.
constexpr int kMaxNesting = 64;
// Clients at once: a quarter of the descriptor limit (the rest stays for the adapter, the capture
// files, the flash save and, in the window, the toolkit), within these bounds.
constexpr std::size_t kMinClients = 4;
constexpr std::size_t kMaxClients = 4096;
// After an accept that failed for want of descriptors or memory, the listening socket is left
// out of the poll this long: it stays readable, and polling it again at once would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Client {
    int fd = -1;
    uint64_t number = 0;
    std::string input;       // the start of a line not complete yet
    bool skipping = false;   // the rest of an over-long line is being dropped
    std::string output;      // answer and event lines not written yet
    uint32_t subscriptions = 0;
    std::optional<FrameFilter> frame_filter;  // frame events: only those it matches
    bool gone = false;
    // Lines that came while a run call of this client was still running: a client's calls run
    // in the order it sent them, so pipelined runs add up. Taken once its run is answered.
    std::deque<std::string> waiting_lines;
    std::size_t waiting_bytes = 0;
};

struct WaitingRun {
    uint64_t client;
    Json id;
    uint64_t target;  // answered once view.ticks reaches it
    uint64_t ticks;   // as asked
    bool answered;    // false for a notification, which gets no answer
    // A run with until: the condition, and what matched once it held (answered after the tick
    // that made it hold; a frame between ticks, after the next one). Frames seen counts the
    // frames that passed while it waited, for the answer of a run that timed out.
    std::optional<RunCondition> until;
    Json match;
    uint64_t frames_seen = 0;  // frame conditions: the frames that passed
    uint64_t edges_seen = 0;   // pin conditions: the pin's changes
};

uint64_t run_start(const WaitingRun& run) { return run.target - run.ticks; }

// The virtual time of a tick count, in milliseconds (50 ms a tick).
uint64_t time_ms(uint64_t ticks) { return ticks * 50; }

struct {
    // Set up and taken down by the main thread, while the control thread is not running.
    int listen_fd = -1;
    int thread_wake = -1;  // eventfd: wakes the control thread's poll
    int loop_wake = -1;    // eventfd: wakes the loop's wait
    std::string path;
    std::thread thread;
    uint64_t ticks_before = 0;
    std::size_t max_clients = kMinClients;  // from the descriptor limit at the open
    int spare = -1;  // held in reserve: freed to accept and close a client when no descriptor is left

    // The control thread's own.
    std::chrono::steady_clock::time_point accept_after{};  // the listening socket rests until then

    std::atomic<bool> active{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> paused{false};
    std::atomic<uint64_t> run_target{0};  // the highest tick a waiting run call asks for
    std::atomic<uint64_t> ticks{0};
    std::atomic<int> request{static_cast<int>(ControlRequest::none)};
    // Set by the loop pass just before SIM_TICK and cleared after it: frames passing meanwhile
    // belong to the tick in progress (view.ticks + 1), others to the tick count reached.
    std::atomic<bool> in_tick{false};

    // Under the simulation lock.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<WaitingRun> runs;
    FrontView view;
    uint64_t next_client = 1;
    // The copy of the device's state the last tick left, while a client subscribes to an event
    // derived from it (empty otherwise: the next subscriber's first copy sends nothing).
    std::optional<DeviceSnapshot> last_state;
    // UART 0's line being received: split whether or not a client listens, so that a client
    // that subscribes in the middle of a line gets whole lines from the next one on.
    SerialLineSplitter serial_lines;
} control;

void wake(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

void drain(int fd) {
    uint64_t count = 0;
    while (fd >= 0 && read(fd, &count, sizeof count) > 0) {
    }
}

std::string line_of(const Json& message) {
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    return line;
}

// Writes what the socket takes now; the rest waits for the control thread's POLLOUT.
void flush(Client& client) {
    while (!client.gone && !client.output.empty()) {
        const ssize_t sent = send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.output.erase(0, static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client.gone = true;
            break;
        }
    }
}

void send_to(Client& client, const Json& message) {
    if (client.gone) return;
    client.output += line_of(message);
    flush(client);
    if (client.output.size() > CONTROL_MAX_PENDING) client.gone = true;  // it does not read
    if (!client.output.empty()) wake(control.thread_wake);
}

Json answer(const Json& id, Json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

Json error_answer(const Json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Client* client_by_number(uint64_t number) {
    for (auto& client : control.clients)
        if (client->number == number && !client->gone) return client.get();
    return nullptr;
}

void update_run_target() {
    uint64_t target = 0;
    for (const WaitingRun& run : control.runs) target = std::max(target, run.target);
    control.run_target.store(target);
}

bool subscribed(uint32_t bit) {
    for (auto& client : control.clients)
        if ((client->subscriptions & bit) != 0) return true;
    return false;
}

// The event goes to the clients that asked for it (callers build it only when one did).
void send_event(uint32_t bit, Json params) {
    if (const auto tick = params.find("tick"); tick != params.end() && tick->is_number_unsigned())
        params["time_ms"] = time_ms(tick->get<uint64_t>());
    const Json event = {{"jsonrpc", "2.0"}, {"method", "event"}, {"params", std::move(params)}};
    for (auto& client : control.clients)
        if ((client->subscriptions & bit) != 0) send_to(*client, event);
}

// The tick a frame passing now belongs to.
uint64_t frame_tick() { return control.view.ticks + (control.in_tick.load() ? 1 : 0); }

// The frame path's watch hook (simulation lock held): frame events for the clients whose filter
// it passes, and the matches of runs waiting for a frame.
void watch_frame(FrameDirection direction, const uint8_t* frame, uint16_t length) {
    const uint64_t tick = frame_tick();
    for (WaitingRun& run : control.runs) {
        if (!run.until || run.until->kind != RunCondition::Kind::frame || !run.match.is_null()) continue;
        ++run.frames_seen;
        if (!frame_matches(run.until->frame, direction, frame, length)) continue;
        run.match = frame_json(direction, frame, length);
        run.match["tick"] = tick;
    }
    Json event;
    for (auto& client : control.clients) {
        if ((client->subscriptions & EVENT_FRAMES) == 0 || client->gone) continue;
        if (client->frame_filter && !frame_matches(*client->frame_filter, direction, frame, length)) continue;
        if (event.is_null()) {
            Json params = frame_json(direction, frame, length);
            params["event"] = "frame";
            params["tick"] = tick;
            params["time_ms"] = time_ms(tick);
            event = {{"jsonrpc", "2.0"}, {"method", "event"}, {"params", std::move(params)}};
        }
        send_to(*client, event);
    }
}

// The serial hub's listener (simulation lock held): each complete line of UART 0 as an event.
// Bytes leave the UART only in a tick's step, before control_tick_done counts that tick: the
// line belongs to the tick after the view's.
void watch_serial(void*, uint8_t port, const uint8_t* bytes, uint16_t count) {
    if (port != 0) return;
    std::vector<SerialLine> lines;
    control.serial_lines.feed(bytes, count, lines);
    if (lines.empty() || !subscribed(EVENT_SERIAL)) return;
    for (const SerialLine& line : lines) {
        std::string hex = hex_text(reinterpret_cast<const uint8_t*>(line.raw.data()), line.raw.size());
        send_event(EVENT_SERIAL, {{"event", "serial"},
                                  {"port", 0},
                                  {"tick", control.view.ticks + 1},
                                  {"line", line.text},
                                  {"hex", std::move(hex)}});
    }
}

bool has_waiting_run(const Client& client) {
    for (const WaitingRun& run : control.runs)
        if (run.client == client.number) return true;
    return false;
}

void handle_line(Client& client, const std::string& line);
// The events derived from the device's state, for what changed since the last copy.
void state_events(uint64_t tick);

// Runs the lines a client sent behind its run call, in order, until one of them is a run that
// must wait in turn.
void take_waiting_lines(Client& client) {
    while (!client.gone && !client.waiting_lines.empty() && !has_waiting_run(client)) {
        const std::string line = std::move(client.waiting_lines.front());
        client.waiting_lines.pop_front();
        client.waiting_bytes -= line.size();
        handle_line(client, line);
    }
}

void take_all_waiting_lines() {
    for (std::size_t i = 0; i < control.clients.size(); ++i) take_waiting_lines(*control.clients[i]);
}

// Ends every waiting run call now, between two ticks: each is answered with the ticks it ran and
// "stopped" (a pause or a stop_run call did it).
void stop_runs() {
    for (const WaitingRun& run : control.runs) {
        if (!run.answered) continue;
        if (Client* client = client_by_number(run.client); client != nullptr) {
            const uint64_t start = run_start(run);
            send_to(*client, answer(run.id, {{"tick", control.view.ticks}, {"ran", control.view.ticks - start}, {"stopped", true}}));
        }
    }
    control.runs.clear();
    update_run_target();
}

// True when the line opens more than kMaxNesting arrays and objects at once (brackets inside
// strings do not count). Counted before parsing, on the raw bytes: a count that never drops
// below 0 is never less than the nesting a parser would build.
bool nested_too_deep(const std::string& line) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// One request line of a client (simulation lock held).
void handle_line(Client& client, const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines are no requests
    if (nested_too_deep(line)) {
        send_to(client, error_answer(nullptr, RPC_INVALID_REQUEST,
                                     "a request nests at most " + std::to_string(kMaxNesting) + " arrays and objects"));
        return;
    }
    const Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) {
        send_to(client, error_answer(nullptr, RPC_PARSE_ERROR, "the line is not JSON"));
        return;
    }
    if (!request.is_object()) {
        send_to(client, error_answer(nullptr, RPC_INVALID_REQUEST, "a request is one JSON object (batches are not served)"));
        return;
    }
    const auto id_member = request.find("id");
    const bool notification = id_member == request.end();
    const Json id = notification ? Json(nullptr) : *id_member;
    if (!notification && !id.is_string() && !id.is_number() && !id.is_null()) {
        send_to(client, error_answer(nullptr, RPC_INVALID_REQUEST, "'id' must be a text, a number or null"));
        return;
    }
    const auto version = request.find("jsonrpc");
    const auto method = request.find("method");
    // Without an id it is no notification either: an invalid request is answered, with a null id.
    if (version == request.end() || *version != "2.0" || method == request.end() || !method->is_string()) {
        send_to(client, error_answer(id, RPC_INVALID_REQUEST, "a request has \"jsonrpc\": \"2.0\" and a method name"));
        return;
    }
    const auto params_member = request.find("params");
    const Json params = params_member == request.end() ? Json(nullptr) : *params_member;

    CallContext context{control.view, client.subscriptions, client.frame_filter, {}};
    Json result;
    try {
        result = control_call(method->get<std::string>(), params, context);
    } catch (const ControlError& error) {
        if (!notification) send_to(client, error_answer(id, error.code, error.message));
        return;
    } catch (const Json::exception& error) {
        if (!notification) send_to(client, error_answer(id, RPC_INTERNAL_ERROR, error.what()));
        return;
    }

    // A call may change the device between ticks (inject, and the file and settings calls):
    // what it changed is told with the tick count reached.
    state_events(control.view.ticks);
    const CallEffects& effects = context.effects;
    if (effects.pause || effects.stop_runs) stop_runs();
    if (effects.pause || effects.resume) {
        control.view.paused = effects.pause;
        control.paused.store(effects.pause);
        wake(control.loop_wake);
    }
    if (effects.quit || effects.reset) {
        control.request.store(static_cast<int>(effects.quit ? ControlRequest::quit : ControlRequest::reset));
        wake(control.loop_wake);
    }
    if (effects.run) {
        if (effects.run_ticks == 0) {
            Json ran = {{"tick", control.view.ticks}, {"ran", 0}};
            if (effects.until) ran["timeout"] = true;
            if (!notification) send_to(client, answer(id, std::move(ran)));
            return;
        }
        control.runs.push_back({client.number, id, control.view.ticks + effects.run_ticks, effects.run_ticks, !notification,
                                effects.until, nullptr, 0});
        update_run_target();
        wake(control.loop_wake);
        return;
    }
    if (!notification) send_to(client, answer(id, std::move(result)));
}

// New bytes of a client: complete lines are handled, an over-long one is refused once and
// dropped up to its end.
void take_input(Client& client, const char* bytes, std::size_t count) {
    std::size_t at = 0;
    while (at < count && !client.gone) {
        const char* end = static_cast<const char*>(std::memchr(bytes + at, '\n', count - at));
        const std::size_t piece = (end != nullptr ? static_cast<std::size_t>(end - bytes) : count) - at;
        if (!client.skipping) {
            if (client.input.size() + piece > CONTROL_MAX_LINE) {
                client.input.clear();
                client.skipping = true;
                send_to(client, error_answer(nullptr, RPC_INVALID_REQUEST,
                                             "a request line is at most " + std::to_string(CONTROL_MAX_LINE) + " bytes"));
            } else {
                client.input.append(bytes + at, piece);
            }
        }
        if (end == nullptr) break;
        at += piece + 1;
        if (client.skipping) {
            client.skipping = false;
        } else {
            std::string line = std::move(client.input);
            client.input.clear();
            if (has_waiting_run(client) || !client.waiting_lines.empty()) {
                client.waiting_bytes += line.size();
                client.waiting_lines.push_back(std::move(line));
                if (client.waiting_bytes > CONTROL_MAX_PENDING) client.gone = true;  // too much sent ahead
            } else {
                handle_line(client, line);
            }
        }
    }
}

// A client beyond the limit is told why and closed at once.
void refuse_client(int fd) {
    const std::string line = line_of(error_answer(nullptr, RPC_DEVICE_ERROR,
                                                  "too many control clients (at most " + std::to_string(control.max_clients) +
                                                      " at once); try again later"));
    [[maybe_unused]] const ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

void accept_clients() {
    for (;;) {
        const int fd = accept4(control.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (control.clients.size() >= control.max_clients) {
                refuse_client(fd);
                continue;
            }
            auto client = std::make_unique<Client>();
            client->fd = fd;
            client->number = control.next_client++;
            control.clients.push_back(std::move(client));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // No descriptor left (the process's or the system's), or no memory: the waiting client
        // is taken with the spare descriptor and refused, and the socket rests a moment.
        if ((errno == EMFILE || errno == ENFILE) && control.spare >= 0) {
            close(control.spare);
            const int taken = accept4(control.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (taken >= 0) refuse_client(taken);
            control.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        control.accept_after = std::chrono::steady_clock::now() + kAcceptPause;
        return;
    }
}

void drop_gone_clients() {
    for (auto& client : control.clients) {
        if (!client->gone) continue;
        const uint64_t number = client->number;
        std::erase_if(control.runs, [number](const WaitingRun& run) { return run.client == number; });
        close(client->fd);
        client->fd = -1;
    }
    std::erase_if(control.clients, [](const std::unique_ptr<Client>& client) { return client->fd < 0; });
    update_run_target();
}

void serve() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> numbers;
    std::vector<char> buffer(kReadChunk);
    while (!control.stopping.load()) {
        fds.clear();
        numbers.clear();
        const auto now = std::chrono::steady_clock::now();
        const bool resting = now < control.accept_after;
        fds.push_back({control.thread_wake, POLLIN, 0});
        fds.push_back({resting ? -1 : control.listen_fd, POLLIN, 0});  // poll skips a negative descriptor
        {
            std::lock_guard<std::timed_mutex> hold(simulation_lock());
            for (auto& client : control.clients) {
                fds.push_back({client->fd, static_cast<short>(POLLIN | (client->output.empty() ? 0 : POLLOUT)), 0});
                numbers.push_back(client->number);
            }
        }
        const int timeout = resting ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(control.accept_after - now).count()) : -1;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
        if (control.stopping.load()) break;

        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        if (fds[0].revents != 0) drain(control.thread_wake);
        if (fds[1].revents != 0) accept_clients();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Client* client = client_by_number(numbers[i - 2]);
            if (client == nullptr) continue;
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = recv(client->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0)
                    take_input(*client, buffer.data(), static_cast<std::size_t>(got));
                else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                    client->gone = true;  // gone away: its calls and subscriptions end with it
            }
            flush(*client);
        }
        drop_gone_clients();
    }
}

// Writes what waits for every client, within a short bound (the program is about to end or
// start again).
void flush_all_bounded() {
    const auto until = std::chrono::steady_clock::now() + kFlushBound;
    for (auto& client : control.clients) {
        while (!client->gone && !client->output.empty() && std::chrono::steady_clock::now() < until) {
            flush(*client);
            if (client->output.empty() || client->gone) break;
            pollfd fd{client->fd, POLLOUT, 0};
            poll(&fd, 1, 20);
        }
    }
}

// A path that may be replaced: missing, or a socket nobody listens on. Anything else is refused.
bool clear_path(const std::string& path, std::string& error) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        error = path + " exists and is not a socket; not replacing it";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listening = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (listening) {
        error = path + " is the control socket of a running program";
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void close_descriptors() {
    for (int* fd : {&control.listen_fd, &control.thread_wake, &control.loop_wake, &control.spare}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// The events derived from the device's state: what changed between the copy the tick before
// left and this one.
void send_state_events(const DeviceSnapshot& before, const DeviceSnapshot& now, uint64_t tick) {
    if (now.has_network && before.dhcp_state != now.dhcp_state)
        send_event(EVENT_DHCP, {{"event", "dhcp"}, {"tick", tick}, {"state", dhcp_state_name(now.dhcp_state)},
                                {"previous", dhcp_state_name(before.dhcp_state)}, {"address", ip_text(now.ip)}});
    // A TCP block by its socket number: a change of state, or a block that came or went.
    for (uint8_t socket = 0; socket < SNAPSHOT_TCP_BLOCKS; ++socket) {
        const auto find = [socket](const DeviceSnapshot& state) -> const TcpRow* {
            for (int i = 0; i < state.tcp_count; ++i)
                if (state.tcp[i].socket == socket) return &state.tcp[i];
            return nullptr;
        };
        const TcpRow* was = find(before);
        const TcpRow* is = find(now);
        const uint8_t was_state = was != nullptr ? was->state : 0;
        const uint8_t is_state = is != nullptr ? is->state : 0;
        if (was_state == is_state) continue;
        // A connection that ended names the peer it had.
        const TcpRow& row = is != nullptr && (is->remote_port != 0 || was == nullptr) ? *is : *was;
        send_event(EVENT_TCP, {{"event", "tcp"}, {"tick", tick}, {"socket", socket}, {"state", tcp_state_name(is_state)},
                               {"previous", tcp_state_name(was_state)}, {"local_address", ip_text(now.ip)},
                               {"local_port", row.local_port}, {"remote_address", ip_text(row.remote_address)},
                               {"remote_port", row.remote_port}});
    }
    if (before.flash_saves != now.flash_saves)
        send_event(EVENT_FLASH_SAVE, {{"event", "flash_save"}, {"tick", tick}, {"saves", now.flash_saves}});
    if (std::strcmp(before.mail_result, now.mail_result) != 0)
        send_event(EVENT_MAIL, {{"event", "mail"}, {"tick", tick}, {"result", now.mail_result}});
}

void state_events(uint64_t tick) {
    if (!subscribed(EVENT_SNAPSHOT_EVENTS)) {
        control.last_state.reset();
        return;
    }
    DeviceSnapshot now;
    take_device_snapshot(now);
    if (control.last_state) send_state_events(*control.last_state, now, tick);
    control.last_state = now;
}

bool pin_level(const DisplayState& display, int port, int bit) {
    return (display.ports[static_cast<std::size_t>(port)].states >> bit & 1u) != 0;
}

// After a tick: the conditions of the waiting runs against the display as the tick left it
// (`before`: as the tick before left it) and, for the DHCP state, a copy of the device's state
// taken only when a run asks for it.
void check_conditions(const DisplayState& before, const DisplayState& now) {
    std::optional<DeviceSnapshot> state;
    for (WaitingRun& run : control.runs) {
        if (!run.until || !run.match.is_null()) continue;
        const RunCondition& condition = *run.until;
        switch (condition.kind) {
            case RunCondition::Kind::pin_level:
            case RunCondition::Kind::pin_edge: {
                const bool was = pin_level(before, condition.port, condition.bit);
                const bool is = pin_level(now, condition.port, condition.bit);
                if (was != is) ++run.edges_seen;
                const bool held = condition.kind == RunCondition::Kind::pin_level
                                      ? is == (condition.level != 0)
                                      : was != is && (condition.edge == RunCondition::Edge::any ||
                                                      is == (condition.edge == RunCondition::Edge::rising));
                if (held) {
                    run.match = {{"pin", pin_name(condition.port, condition.bit)}, {"level", is ? 1 : 0}};
                    if (was != is) run.match["edge"] = is ? "rising" : "falling";
                }
                break;
            }
            case RunCondition::Kind::frame:  // matched by the frame watch hook
            case RunCondition::Kind::reset:  // matched by control_device_reset
                break;
            case RunCondition::Kind::dhcp_state:
                if (!state) {
                    state.emplace();
                    take_device_snapshot(*state);
                }
                if (state->has_network && state->dhcp_state == condition.dhcp_state)
                    run.match = {{"dhcp_state", dhcp_state_name(state->dhcp_state)}, {"address", ip_text(state->ip)}};
                break;
            case RunCondition::Kind::address_text:
                if (std::string_view(now.address_text).find(condition.text) != std::string_view::npos)
                    run.match = {{"address_text", now.address_text}};
                break;
        }
    }
}

// What a run that timed out saw of its condition.
Json seen_json(const WaitingRun& run, const DisplayState& now) {
    const RunCondition& condition = *run.until;
    switch (condition.kind) {
        case RunCondition::Kind::pin_level:
        case RunCondition::Kind::pin_edge:
            return {{"pin", pin_name(condition.port, condition.bit)},
                    {"level", pin_level(now, condition.port, condition.bit) ? 1 : 0},
                    {"edges", run.edges_seen}};
        case RunCondition::Kind::frame: return {{"frames", run.frames_seen}};
        case RunCondition::Kind::dhcp_state: {
            DeviceSnapshot state;
            take_device_snapshot(state);
            return {{"dhcp_state", state.has_network ? dhcp_state_name(state.dhcp_state) : "none"}};
        }
        case RunCondition::Kind::address_text: return {{"address_text", now.address_text}};
        case RunCondition::Kind::reset: return {{"resets", 0}};
    }
    return Json::object();
}

}  // namespace

bool control_open(const std::string& path, bool paused, bool simulated_clock, uint64_t ticks_before,
                  std::string& error) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "a control socket path is 1 to " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    if (!clear_path(path, error)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    control.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    control.thread_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    control.loop_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (control.listen_fd < 0 || control.thread_wake < 0 || control.loop_wake < 0) {
        error = std::string("cannot make the control socket: ") + std::strerror(errno);
        close_descriptors();
        return false;
    }
    // Only the invoking user may connect: the socket is made with mode 0600.
    const mode_t mask = umask(0177);
    const int bound = bind(control.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    umask(mask);
    if (bound != 0 || listen(control.listen_fd, kListenBacklog) != 0) {
        error = path + ": " + std::strerror(bound != 0 ? bind_error : errno);
        if (bound == 0) unlink(path.c_str());
        close_descriptors();
        return false;
    }
    control.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit limit{};
    const rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
    control.max_clients = descriptors == RLIM_INFINITY
                              ? kMaxClients
                              : std::clamp<std::size_t>(static_cast<std::size_t>(descriptors / 4), kMinClients, kMaxClients);
    control.accept_after = {};
    control.path = path;
    control.ticks_before = ticks_before;
    control.paused.store(paused);
    control.view.paused = paused;
    control.view.simulated_clock = simulated_clock;
    control.view.ticks = ticks_before;
    control.ticks.store(ticks_before);
    control.stopping.store(false);
    set_frame_watch_hook(watch_frame);
    control.serial_lines = SerialLineSplitter{};
    serial_listen(watch_serial, nullptr);  // before SIM_START: no entry call runs yet
    control.active.store(true);
    return true;  // the thread starts with the first view of the started device (control_tick_done)
}

void control_program_end(int exit_status, bool restarting) {
    if (!control.active.load()) return;
    std::lock_guard<std::timed_mutex> hold(simulation_lock());
    if (subscribed(EVENT_END))
        send_event(EVENT_END, {{"event", "end"},
                               {"tick", control.view.ticks},
                               {"status", restarting ? "restarting" : "program_end"},
                               {"exit_status", exit_status}});
}

void control_close(bool keep_path) {
    if (!control.active.load()) return;
    control.stopping.store(true);
    wake(control.thread_wake);
    if (control.thread.joinable()) control.thread.join();
    set_frame_watch_hook(nullptr);
    {
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        serial_unlisten(watch_serial, nullptr);
        flush_all_bounded();
        for (auto& client : control.clients) close(client->fd);
        control.clients.clear();
        control.runs.clear();
    }
    if (!keep_path) unlink(control.path.c_str());
    close_descriptors();
    control.active.store(false);
}

bool control_active() { return control.active.load(); }

void control_tick_begin() {
    if (control.active.load()) control.in_tick.store(true);
}

void control_tick_done(uint64_t loop_ticks, const DisplayState& display) {
    if (!control.active.load()) return;
    std::lock_guard<std::timed_mutex> hold(simulation_lock());
    FrontView& view = control.view;
    view.ticks = control.ticks_before + loop_ticks;
    control.ticks.store(view.ticks);
    const bool port_events = subscribed(EVENT_PORTS);
    for (int port = 0; port < board::kPortCount && port_events; ++port) {
        const auto index = static_cast<std::size_t>(port);
        const PortView& before = view.display.ports[index];
        const PortView& now = display.ports[index];
        if (before.states == now.states && before.outputs == now.outputs && before.peripherals == now.peripherals)
            continue;
        Json event = port_json(display, port);
        event["event"] = "port";
        event["tick"] = view.ticks;
        send_event(EVENT_PORTS, std::move(event));
    }
    if (subscribed(EVENT_ADDRESS) && std::strcmp(view.display.address_text, display.address_text) != 0)
        send_event(EVENT_ADDRESS, {{"event", "address"}, {"tick", view.ticks}, {"address_text", display.address_text}});
    check_conditions(view.display, display);
    view.display = display;
    state_events(view.ticks);
    control.in_tick.store(false);
    if (!control.thread.joinable()) control.thread = std::thread(serve);

    const auto done = [&](const WaitingRun& run) { return run.target <= view.ticks || !run.match.is_null(); };
    for (const WaitingRun& run : control.runs) {
        if (!done(run) || !run.answered) continue;
        Client* client = client_by_number(run.client);
        if (client == nullptr) continue;
        Json result = {{"tick", view.ticks}, {"ran", view.ticks - run_start(run)}};
        if (!run.match.is_null()) {
            result["match"] = run.match;
        } else if (run.until) {
            result["timeout"] = true;
            result["seen"] = seen_json(run, display);
        }
        send_to(*client, answer(run.id, std::move(result)));
    }
    std::erase_if(control.runs, done);
    update_run_target();
    take_all_waiting_lines();
}

bool control_may_tick() { return !control.active.load() || !control.paused.load() || control_run_pending(); }

bool control_run_pending() {
    return control.active.load() && control.paused.load() && control.ticks.load() < control.run_target.load();
}

void control_wait(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (!control.active.load()) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    if (deadline <= now) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fd{control.loop_wake, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(std::max<int64_t>(left, 1))) > 0) drain(control.loop_wake);
}

int control_wake_fd() { return control.active.load() ? control.loop_wake : -1; }
void control_wake_drain() { drain(control.loop_wake); }

ControlRequest control_take_request() {
    return static_cast<ControlRequest>(control.request.exchange(static_cast<int>(ControlRequest::none)));
}

void control_device_reset(int32_t result) {
    if (!control.active.load()) return;
    std::lock_guard<std::timed_mutex> hold(simulation_lock());
    const char* cause = result == SIM_WATCHDOG_RESET ? "watchdog" : result == SIM_RESET ? "software" : "control";
    if (subscribed(EVENT_RESET)) send_event(EVENT_RESET, {{"event", "reset"}, {"tick", control.view.ticks}, {"cause", cause}});
    if (result != 0 && subscribed(EVENT_END))
        send_event(EVENT_END, {{"event", "end"}, {"tick", control.view.ticks}, {"status", "device_stopped"}, {"cause", cause}});
    for (const WaitingRun& run : control.runs) {
        Client* client = client_by_number(run.client);
        if (client == nullptr || !run.answered) continue;
        // A run that waits for the reset is answered with it; others end with an error.
        if (run.until && run.until->kind == RunCondition::Kind::reset)
            send_to(*client, answer(run.id, {{"tick", control.view.ticks},
                                             {"ran", control.view.ticks - run_start(run)},
                                             {"match", {{"event", "reset"}, {"cause", cause}}}}));
        else
            send_to(*client, error_answer(run.id, RPC_DEVICE_ERROR, "the device was reset"));
    }
    control.runs.clear();
    update_run_target();
    flush_all_bounded();
}
