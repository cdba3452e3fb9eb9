// UART 0 on the host (contract in serial_port.h). The listener table and the target's
// descriptor are touched only before SIM_START, after the last tick or under the simulation
// lock; the read thread owns its buffer and takes the lock for every piece it types.
#include "frontend/host/serial_port.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "chip/host_file.h"
#include "chip/host_interface.h"
#include "frontend/host/capture_bridge.h"
#include "kernel/sim_entry.h"

namespace {

constexpr std::size_t kReadPiece = 256;
constexpr uint16_t kTypePiece = 256;  // bytes per SIM_UART0_RX
// The longest the reader sleeps on the simulation lock before it looks at the stop request again,
// so a close during a long tick is noticed within about 20 ms.
constexpr auto kLockTry = std::chrono::milliseconds(20);

// A call and its context together identify an entry; a null call marks a free slot.
struct Listener {
    SerialListener call = nullptr;
    void* context = nullptr;
};

struct {
    std::array<Listener, SERIAL_LISTENERS_MAX> listeners{};
    // Stays true once set: the hub remains the sink even when the last listener has left, and then
    // finds only empty slots.
    bool sink_installed = false;

    SerialTarget target = SerialTarget::none;
    int out_fd = -1;       // where the device's bytes go (stdout, the pty's master, the file)
    int pty_slave = -1;    // the far end, kept open by the program
    int stop_fd = -1;      // eventfd: ends the read thread's wait
    std::string pty_path;
    std::thread reader;
    // Atomic because the closing thread sets it while the reader tests it without the simulation
    // lock.
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> dropped{0};
} serial;

// Calls the listeners in slot order for every port, so a listener that wants one UART filters by
// port itself, as write_target does.
void hub(void*, uint8_t port, const uint8_t* bytes, uint16_t count) {
    for (const Listener& listener : serial.listeners)
        if (listener.call != nullptr) listener.call(listener.context, port, bytes, count);
}

// The target's listener: UART 0's bytes as they come. A pty or a pipe that takes no more drops
// the rest; the device is never held up.
void write_target(void*, uint8_t port, const uint8_t* bytes, uint16_t count) {
    if (port != 0 || serial.out_fd < 0) return;
    std::size_t at = 0;
    // A write may take only part. With count 10 and a first write of 6, the next starts at bytes +
    // 6 and asks for 4; if that fails, dropped grows by 4.
    while (at < count) {
        const ssize_t written = write(serial.out_fd, bytes + at, count - at);
        if (written > 0) {
            at += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            // A result of 0 ends here too, so a descriptor that takes nothing cannot keep the loop
            // turning under the device.
            serial.dropped += count - at;
            return;
        }
    }
}

// The pty's read thread: what is typed there goes to UART 0.
void read_pty(int master, int stop) {
    std::array<uint8_t, kReadPiece> buffer{};
    while (!serial.stopping.load()) {
        pollfd waits[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop event is tested before the typed bytes and is never read here, so once
        // signalled it stays readable for every later poll.
        if (waits[1].revents != 0 || serial.stopping.load()) return;
        if ((waits[0].revents & (POLLERR | POLLNVAL)) != 0) return;
        // A hangup still goes on to the read, which fetches what is left or fails into the pause
        // below.
        if ((waits[0].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t got = read(master, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            // No far end (cannot happen while the program keeps one open): wait a moment.
            pollfd pause{stop, POLLIN, 0};
            // Waiting on the stop event instead of sleeping lets a close cut the pause short;
            // without the pause, a lasting hangup would make poll return at once and the loop
            // spin.
            poll(&pause, 1, 100);
            continue;
        }
        std::unique_lock<std::timed_mutex> hold(simulation_lock(), std::defer_lock);
        // A plain lock could hang the close: it joins this thread, possibly while another holder
        // keeps the lock. The timed tries let the thread leave without ever getting it.
        while (!hold.try_lock_for(kLockTry)) {
            if (serial.stopping.load()) return;  // the bytes in hand are dropped
        }
        serial_type_locked(buffer.data(), static_cast<std::size_t>(got));
    }
}

// Raw mode on the far end: bytes pass unchanged in both directions and nothing is echoed.
bool make_raw(int fd) {
    termios mode{};
    if (tcgetattr(fd, &mode) != 0) return false;
    cfmakeraw(&mode);
    // A pseudo-terminal does not pace its bytes by this speed; it is only what a program asking
    // for the terminal's settings sees.
    cfsetispeed(&mode, B115200);
    cfsetospeed(&mode, B115200);
    return tcsetattr(fd, TCSANOW, &mode) == 0;
}

// The descriptors reach the shared state only after every step has succeeded; each failure closes
// what was opened so far, so nothing needs undoing by the caller.
bool open_pty(std::string& note, std::string& error) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
        close(master);
        return false;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0 || !make_raw(slave)) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        if (slave >= 0) close(slave);
        close(master);
        return false;
    }
    // Writes to the master never wait: a full buffer drops the bytes.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    serial.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (serial.stop_fd < 0) {
        error = std::string("cannot make the pty's stop event: ") + std::strerror(errno);
        close(slave);
        close(master);
        return false;
    }
    serial.out_fd = master;
    serial.pty_slave = slave;
    serial.pty_path = name;
    // An earlier close leaves the flag true, and a thread started before this reset could end at
    // its first test.
    serial.stopping.store(false);
    serial.reader = std::thread(read_pty, master, serial.stop_fd);
    note = std::string("UART0 on ") + name;
    return true;
}

// Compares device and inode, so a link or another spelling of the path is recognised as well. A
// path that does not exist matches nothing.
bool same_file(const struct stat& status, const char* path) {
    struct stat other {};
    return stat(path, &other) == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino;
}

bool open_file(const std::string& path, std::string& error) {
    // Non-blocking for the open, so that a FIFO without a reader cannot stall it.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        error = "cannot open the serial file " + path + ": " + std::strerror(errno);
        return false;
    }
    // The checks look at the opened descriptor, not the path, so what is checked is what will be
    // written, even if the name is changed meanwhile.
    struct stat status {};
    const char* refusal = nullptr;
    if (fstat(fd, &status) != 0) refusal = std::strerror(errno);
    else if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) refusal = "it is neither a regular file nor a device";
    else if (same_file(status, FLASH_HOST_FILE) || same_file(status, FLASH_LOCK_FILE) || same_file(status, NIC_HOST_FILE))
        refusal = "it is one of the program's own files";
    if (refusal != nullptr) {
        error = "cannot write the serial log to " + path + ": " + refusal;
        close(fd);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    serial.out_fd = fd;
    return true;
}

}  // namespace

bool serial_choice_parse(const char* value, SerialChoice& choice, std::string& error) {
    if (value == nullptr || *value == '\0') {
        error = "--serial needs stdout, pty or a file name";
        return false;
    }
    const std::string text = value;
    // Refuses an option taken for the value, as in "--serial --tap". A file whose name starts with
    // a dash can still be given as "./-log".
    if (text[0] == '-') {
        error = "bad --serial value '" + text + "' (stdout, pty or a file name)";
        return false;
    }
    // Drops the path of an earlier file choice, so stdout and pty leave it empty.
    choice.path.clear();
    if (text == "stdout") {
        choice.target = SerialTarget::standard_output;
    } else if (text == "pty") {
        choice.target = SerialTarget::pty;
    } else {
        choice.target = SerialTarget::file;
        choice.path = text;
    }
    return true;
}

bool serial_listen(SerialListener listener, void* context) {
    if (listener == nullptr) return false;
    // The whole table is searched before a slot is filled. With A in slot 0 and B in slot 1,
    // removing A and adding B again would otherwise put B in both and call it twice.
    for (const Listener& entry : serial.listeners)
        if (entry.call == listener && entry.context == context) return false;
    for (Listener& entry : serial.listeners) {
        if (entry.call != nullptr) continue;
        entry = {listener, context};
        if (!serial.sink_installed) {
            set_host_serial_sink(hub, nullptr);
            serial.sink_installed = true;
        }
        return true;
    }
    return false;
}

// Frees the slot without moving the others, so their order of calls stays; an unknown pair changes
// nothing.
void serial_unlisten(SerialListener listener, void* context) {
    for (Listener& entry : serial.listeners)
        if (entry.call == listener && entry.context == context) entry = {};
}

// An open port must be closed before the next open: open_pty assigns the reader thread, and
// assigning over one still joinable terminates the program.
bool serial_port_open(const SerialChoice& choice, std::string& note, std::string& error) {
    note.clear();
    bool opened = true;
    switch (choice.target) {
        case SerialTarget::none: return true;
        case SerialTarget::standard_output: serial.out_fd = STDOUT_FILENO; break;
        case SerialTarget::pty: opened = open_pty(note, error); break;
        case SerialTarget::file: opened = open_file(choice.path, error); break;
    }
    if (!opened) return false;
    // Set only after success, so a close after a failed open returns at once.
    serial.target = choice.target;
    serial.dropped.store(0);
    serial_listen(write_target, nullptr);
    return true;
}

// Call this without the simulation lock, which it takes itself and which is not recursive. The
// reader is joined first, since it uses both the master and the stop event closed afterwards.
void serial_port_close() {
    if (serial.target == SerialTarget::none) return;
    serial.stopping.store(true);
    if (serial.stop_fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(serial.stop_fd, &one, sizeof one);
    }
    if (serial.reader.joinable()) serial.reader.join();
    {
        // Under the lock no tick can be inside write_target while its descriptor is closed; a late
        // write could otherwise reach a file that was given the same number.
        std::lock_guard<std::timed_mutex> hold(simulation_lock());
        serial_unlisten(write_target, nullptr);
        if (serial.out_fd >= 0 && serial.out_fd != STDOUT_FILENO) close(serial.out_fd);
        serial.out_fd = -1;
    }
    for (int* fd : {&serial.pty_slave, &serial.stop_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    serial.pty_path.clear();
    serial.target = SerialTarget::none;
}

std::string serial_port_pty_path() { return serial.pty_path; }
uint64_t serial_port_dropped() { return serial.dropped.load(); }
// The output descriptor is the master only for a pty; for stdout or a file the answer is -1.
int serial_port_pty_master() { return serial.target == SerialTarget::pty ? serial.out_fd : -1; }
int serial_port_pty_slave() { return serial.pty_slave; }

void serial_type_locked(const uint8_t* bytes, std::size_t count) {
    while (count != 0) {
        // 600 bytes go in as 256, 256 and 88. The entry gets the address of the piece's length, so
        // each round has its own variable.
        uint16_t piece = static_cast<uint16_t>(std::min<std::size_t>(count, kTypePiece));
        SimArgs args{&piece, const_cast<uint8_t*>(bytes), 0};
        simulation_entry_locked(SIM_UART0_RX, args);
        bytes += piece;
        count -= piece;
    }
}
