// The program entry of simulator_lm3s6965, simulator_lm3s8962 and simulator_lm3s1968: options,
// then the front end: the desktop window when a display is there (QT_QPA_PLATFORM set, or
// DISPLAY or WAYLAND_DISPLAY not empty) and --headless is not given, the headless front end
// otherwise (a build without Qt is always headless).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boards/board.h"
#include "chip/host_file.h"
#include "chip/host_interface.h"
#include "frontend/run/command_line.h"
#include "frontend/control/control_socket.h"
#include "frontend/host/descriptor_wait.h"
#include "frontend/run/front_end_loop.h"
#include "frontend/host/host_backend.h"
#include "frontend/host/serial_port.h"
#include "frontend/run/headless.h"
#include "frontend/run/restart.h"
#include "frontend/replay/output_file.h"
#if KESTREL_WINDOW
#include "frontend/qt/window_front_end.h"
#endif

namespace {

// Statuses main returns when it refuses to start. Once a front end runs, its own return value
// becomes the exit status instead. The help text spells these numbers out as digits, so a change
// here needs the same change there.
constexpr int kUsageExitStatus = 64;  // EX_USAGE
constexpr int kNoInputExitStatus = 66;  // EX_NOINPUT: the flash file is there but cannot be used
// Also returned when the lock file itself is refused, for example because it is a directory, even
// if no other program is running.
constexpr int kCannotCreateExitStatus = 73;  // EX_CANTCREAT: another program uses this folder's flash file
// Fills the third %s of the usage text, in the --port-script entry.
constexpr const char* kPortScriptKey = "Ctrl+P";
#if KESTREL_WINDOW
// Fills the last %s of the usage text. It has to end in a newline, because the format continues
// right after it with "Without --ticks".
constexpr const char* kFrontEndChoice =
    "The window opens when a display is there (QT_QPA_PLATFORM set, or DISPLAY or\n"
    "WAYLAND_DISPLAY not empty) and --headless is not given; otherwise the program\n"
    "runs headless.\n";
#else
// Takes the same place in the usage text as the window build's wording, so print_usage needs no
// #if of its own. The closing newline matters here too.
constexpr const char* kFrontEndChoice =
    "This build has no window (Qt 6 was not found when it was built), so the program\n"
    "always runs headless.\n";
#endif

#if KESTREL_WINDOW
// An unset variable and one set to the empty string count alike, so starting with DISPLAY= in
// front of the command is the same as having no DISPLAY.
bool not_empty(const char* variable) {
    const char* value = std::getenv(variable);
    // The null test has to come first: getenv returns null for an unset variable, and *value would
    // then read through it.
    return value != nullptr && *value != '\0';
}

// A display to open the window on: an explicit Qt platform, or an X or Wayland display.
bool display_available() {
    // One non-empty variable is enough, and nothing here tries to connect. A DISPLAY that names a
    // display which is gone still selects the window.
    return not_empty("QT_QPA_PLATFORM") || not_empty("DISPLAY") || not_empty("WAYLAND_DISPLAY");
}
#endif

// Returns a pointer into argv0, or to a literal, without copying, so the result stays valid as
// long as argv does. It prefixes the messages on stderr and appears in the usage line.
const char* program_name(const char* argv0) {
    // argv[0] may be null or empty when the starting process passes no name; the messages still
    // need something to print.
    if (argv0 == nullptr || *argv0 == '\0') return "simulator";
    const char* slash = std::strrchr(argv0, '/');
    // Cuts after the last slash: "/usr/bin/simulator_lm3s6965" gives "simulator_lm3s6965", and a
    // name without a slash is used whole.
    return slash != nullptr ? slash + 1 : argv0;
}

// The whole text is one fprintf format with four %s, filled in order by the program's name, the
// board's name, the key and the front-end paragraph. A new %s needs its argument at the matching
// place, and a literal percent sign must be written %%. Limits such as 1000000 microseconds or
// 163840 bytes are plain text here and do not follow the code that applies them.
void print_usage(std::FILE* out, const char* name) {
    std::fprintf(out,
                 "Usage: %s [--headless] [--ticks N] [--fast] [--port-script]\n"
                 "          [--interface NAME | --tap NAME | --no-network |\n"
                 "           --user-net [--forward RULE]... [--forward-ftp [ADDR:]PORT]]\n"
                 "          [--busy-poll USEC]\n"
                 "          [--playback FILE] [--capture FILE] [--pin-log FILE] [--restart]\n"
                 "          [--time-server ADDR]... [--seed N] [--control PATH [--paused]]\n"
                 "          [--serial stdout|pty|FILE] [--network-status] [--help]\n"
                 "Runs the Kestrel firmware on the simulated %s, one 50 ms tick at a time.\n"
                 "\n"
                 "Options:\n"
                 "  --headless     run without a window: print the board title, then each change\n"
                 "                 of the address text and of the port lines (tick count, text),\n"
                 "                 and the reset text if the device is reset\n"
                 "  --ticks N      end normally after N ticks (N from 0); the window closes then\n"
                 "  --fast         run the ticks one after another, without the 50 ms pacing\n"
                 "  --port-script  start the port simulation script port.sim at the start, as\n"
                 "                 the window's key %s (command 32805) does\n"
                 "  --interface NAME\n"
                 "                 attach the device to the host network adapter NAME (its\n"
                 "                 name as 'ip link' shows it) for this run, in the window or\n"
                 "                 headless; NIC.ini stays as it is. Without it the adapter\n"
                 "                 stored in NIC.ini is used, if any. An adapter that does not\n"
                 "                 exist or cannot be opened ends the program with status 64\n"
                 "  --tap NAME     attach the device to the TAP interface NAME instead (no root\n"
                 "                 needed for a TAP made for you once by an administrator:\n"
                 "                 sudo ip tuntap add NAME mode tap user $USER; sudo ip link set\n"
                 "                 NAME up); with the window too. A TAP that does not exist or\n"
                 "                 cannot be attached ends the program with status 64\n"
                 "  --user-net     put the device behind a NAT inside this program (no root, no\n"
                 "                 TAP): network 10.0.2.0/24, its DHCP hands out 10.0.2.15 and up,\n"
                 "                 DNS 10.0.2.3, the host 10.0.2.2 (connections to it reach the\n"
                 "                 host's 127.0.0.1); a static address in 10.0.2.0/24 works too.\n"
                 "                 The device's own connections leave through the host's sockets\n"
                 "  --forward tcp:[ADDR:]HOSTPORT:DEVICEPORT, --forward udp:...\n"
                 "                 with --user-net, repeatable: listen on ADDR:HOSTPORT of the\n"
                 "                 host (ADDR 127.0.0.1 unless given) and carry what arrives to\n"
                 "                 DEVICEPORT at the device's address. A host port that is taken\n"
                 "                 ends the program with status 64\n"
                 "  --forward-ftp [ADDR:]HOSTPORT\n"
                 "                 with --user-net: forward HOSTPORT to the device's FTP server\n"
                 "                 (port 21) and each passive data port it offers to the same\n"
                 "                 port on ADDR; the client must connect to the control address\n"
                 "                 (ftplib and curl do; lftp: set ftp:ignore-pasv-address yes)\n"
                 "  --no-network   no adapter and no TAP for this run, whatever NIC.ini names\n"
                 "  --busy-poll USEC\n"
                 "                 after each frame from the adapter or the TAP, keep polling it for\n"
                 "                 USEC microseconds (up to 1000000) before sleeping again: lower\n"
                 "                 round trips and faster transfers, one core busy while frames\n"
                 "                 flow (never while the link is idle); default off\n"
                 "  --playback FILE\n"
                 "                 play the frames of the capture file FILE (pcap or pcapng,\n"
                 "                 Ethernet) to the device from the start, paced by its time\n"
                 "                 stamps, as the menu command plays ethernet.eth\n"
                 "  --capture FILE\n"
                 "                 write every frame the device receives and sends to the\n"
                 "                 capture file FILE (pcap; with --fast the time stamps are\n"
                 "                 simulated time from 2000-01-01 00:00:00 UTC, 50 ms a tick)\n"
                 "  --pin-log FILE\n"
                 "                 write every change of a port pin's level and direction to\n"
                 "                 FILE as a VCD file (simulated time in milliseconds)\n"
                 "  --restart      after a reset of the simulated device (watchdog, software or\n"
                 "                 scheduled reset) start the firmware again as at power-on, in\n"
                 "                 the same process, with the same adapter and the flash as\n"
                 "                 saved, instead of ending with status 2\n"
                 "  --time-server ADDR\n"
                 "                 the IPv4 address of a TIME server (TCP port 37) for the\n"
                 "                 device's time of day; up to three, tried in this order, in\n"
                 "                 place of the built-in public servers for this run\n"
                 "  --seed N       start the firmware's random generator from N (0 to 2^64 - 1;\n"
                 "                 decimal, or hexadecimal after 0x) instead of 64 bits from the\n"
                 "                 host's random source, so that a run's DHCP transaction IDs,\n"
                 "                 TCP sequence numbers and local ports repeat. With --fast the\n"
                 "                 seed is 0 unless --seed gives another, so that fast runs\n"
                 "                 repeat byte for byte. The device's MAC address is mixed in\n"
                 "                 either way\n"
                 "  --control PATH\n"
                 "                 answer JSON-RPC 2.0 calls, one JSON object per line, on the\n"
                 "                 Unix socket PATH (made for this user only): the device's\n"
                 "                 status, ports, stack, files; set pins, inject frames, run\n"
                 "                 ticks, subscribe to events (python/kestrel is its client)\n"
                 "  --paused       with --control: start without running ticks; a run call runs\n"
                 "                 them, back to back\n"
                 "  --serial stdout|pty|FILE\n"
                 "                 the device's serial console (UART 0, 115200 8N1; the device\n"
                 "                 does not echo what is typed): stdout writes what it sends to\n"
                 "                 standard output, headless as lines \"TICK SERIAL TEXT\" among\n"
                 "                 the port lines (the tick right-aligned in six columns, the\n"
                 "                 text without its CR LF), with the window as the bytes come;\n"
                 "                 pty opens a pseudo-terminal in raw mode, prints \"kestrel:\n"
                 "                 UART0 on /dev/pts/N\" on stderr and joins it to UART 0 both\n"
                 "                 ways (picocom /dev/pts/N, screen /dev/pts/N; a restart opens a\n"
                 "                 new one); FILE appends what the device sends to FILE. A file\n"
                 "                 or pty that cannot be opened ends the program with status 64\n"
                 "  --network-status\n"
                 "                 open the window's network status view at the start (the LAN\n"
                 "                 menu's Network status item)\n"
                 "  --help         print this text and end\n"
                 "\n"
                 "%s"
                 "Without --ticks the program runs until its window is closed, or headless until\n"
                 "SIGINT or SIGTERM (which close the window too). Every end saves the simulated\n"
                 "flash to FLASH_LM3SXXXX.ini in the working directory; the window shows the board\n"
                 "picture lm3sxxxx.bmp from there. A flash file that is there but cannot be read\n"
                 "(no permission, not a regular file), is read-only or is not 163840 bytes long\n"
                 "stops the program before it starts, so that it is never replaced. One program\n"
                 "at a time uses a folder (the lock file FLASH_LM3SXXXX.ini.lock). Exit status:\n"
                 "0 normal end, 2 after a reset of the simulated device (without --restart), 64\n"
                 "for a bad command line, an adapter or TAP that cannot be opened, a --forward\n"
                 "whose host port is taken, a --playback file that is no Ethernet capture, a\n"
                 "--serial file or pty that cannot be opened, or a --capture or --pin-log file\n"
                 "that cannot\n"
                 "be written or is refused (the program's own files, a FIFO, an existing file that\n"
                 "is not a capture or a VCD file), 66 for a flash file that cannot be used, 73 when\n"
                 "another program runs in this folder or the lock file cannot be taken (a link, a\n"
                 "directory), 74 when the flash could not be saved at the end or the\n"
                 "--capture or --pin-log file could not be written to the end.\n",
                 name, board::kBoardName, kPortScriptKey, kFrontEndChoice);
}

// Serves command lines that do not parse: the message comes first, then the full usage, both on
// stderr so that standard output stays free for a run's own lines. Later failures in main return
// the same 64 but print only their one-line message, since the syntax was right.
int usage_error(const char* name, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", name, message.c_str());
    print_usage(stderr, name);
    return kUsageExitStatus;
}

// A flash file that cannot be read would leave the flash erased, and the end of the run would
// save that erased flash over every stored page and setting; a read-only one would be replaced
// by a writable one, and a longer one cut to the image's length: refuse to start instead.
bool flash_file_usable(const char* name) {
    // The check only reports; the decision and the wording for the user are made here. A true
    // result lets main go on, a false one makes it return 66.
    const FlashFileCheck check = flash_host_file_check();
    // Each refusal prints its own advice and then breaks to the shared return false. With no
    // default label, a refusal value added later without a case would still stop the start, but
    // silently, so it needs a message here.
    switch (check.refusal) {
    case FlashFileRefusal::none:
        return true;
    case FlashFileRefusal::unreadable:
        std::fprintf(stderr,
                     "%s: cannot read %s: %s; not starting, so that the pages and settings stored in it\n"
                     "are not lost (make it readable, or move it away to start with an erased flash)\n",
                     name, FLASH_HOST_FILE, std::strerror(check.error));
        break;
    case FlashFileRefusal::read_only:
        std::fprintf(stderr,
                     "%s: %s is read-only (%s); not starting, so that it is not replaced by a writable\n"
                     "file with new contents (make it writable, or copy it away and start on the copy)\n",
                     name, FLASH_HOST_FILE, std::strerror(check.error));
        break;
    // The size is cast to unsigned long long so that it matches %llu whatever integer type the
    // check uses for it.
    case FlashFileRefusal::wrong_size:
        std::fprintf(stderr,
                     "%s: %s holds %llu bytes, more than the %u bytes of a flash image; not starting, so that\n"
                     "it is not rewritten (move it away to start with an erased flash, or make an image\n"
                     "with kestrel_flash)\n",
                     name, FLASH_HOST_FILE, static_cast<unsigned long long>(check.size), FLASH_HOST_FILE_SIZE);
        break;
    }
    return false;
}

// Two programs in one folder would each save their own flash over the other's: the second one
// to start refuses, before it reads anything. So does a program that cannot take the lock for
// another reason than a folder that takes no file: it could not keep a second one out.
bool folder_taken(const char* name) {
    // The lock's state decides everything below: two states let the start go on, two stop it with
    // a message.
    const FolderLock lock = host_folder_lock(FLASH_LOCK_FILE, restart_lock_descriptor());
    switch (lock.state) {
    case FolderLockState::taken:
    // With no_lock the run goes ahead without holding a lock, and no message is printed.
    case FolderLockState::no_lock:
        return false;
    // The braces are needed: without them the jump to the next case label would cross the
    // initialisation of who, which C++ does not allow.
    case FolderLockState::held: {
        // A holder above 0 is shown as a process number, so 4711 gives "process 4711"; otherwise
        // the holder is unknown and the text says "another process".
        const std::string who = lock.holder > 0 ? "process " + std::to_string(lock.holder) : "another process";
        std::fprintf(stderr,
                     "%s: another simulator (%s) runs in this folder and saves %s; not starting, so\n"
                     "that neither writes its flash over the other's (end that one, or start this one in\n"
                     "another folder)\n",
                     name, who.c_str(), FLASH_HOST_FILE);
        return true;
    }
    // The only state that leaves the switch; the reason is worked out after it.
    case FolderLockState::refused:
        break;
    }
    // These three error codes get their own words because strerror's would mislead here: EINVAL
    // would read "Invalid argument", which says nothing about a lock file that is not a regular
    // file. Any other code, such as EACCES, keeps the system's text.
    const std::string reason = lock.error == ELOOP    ? "it is a symbolic link"
                               : lock.error == EISDIR ? "it is a directory"
                               : lock.error == EINVAL ? "it is not a regular file"
                                                      : std::strerror(lock.error);
    std::fprintf(stderr,
                 "%s: cannot take the folder lock %s: %s; not starting,\n"
                 "since another simulator could then use %s at the same time (remove %s,\n"
                 "or start in another folder)\n",
                 name, FLASH_LOCK_FILE, reason.c_str(), FLASH_HOST_FILE, FLASH_LOCK_FILE);
    // Reported like a folder in use, so main ends with 73 in both cases.
    return true;
}

}  // namespace

// Everything that can refuse the run comes before the front end starts, in an order that matters:
// command line, folder lock, flash file, host backend, capture and playback files, serial target,
// control socket. Each step returns its exit status at once on failure. After them exactly one
// front end runs, and its status is passed on.
int main(int argc, char** argv) {
    // Line-buffered before any output, so that a reader of a pipe or file sees every line.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // With argc 0 there is no argv[0] to use, so null is passed and program_name supplies its
    // fallback.
    const char* name = program_name(argc > 0 ? argv[0] : nullptr);
    // Called before parsing, so it gets the arguments just as the program received them.
    restart_remember_command(argc, argv);
    const CommandLine line = parse_command_line(argc, argv);
    switch (line.action) {
    // Help goes to standard output and returns before the lock or the flash file is touched, so
    // --help works even in a folder where another simulator is running.
    case CommandLine::Action::help:
        print_usage(stdout, name);
        return 0;
    case CommandLine::Action::error:
        return usage_error(name, line.error);
    case CommandLine::Action::run:
        break;
    }
    // A copy, because port_script, playback and serial_lines are filled in below while line stays
    // const. The reference files points into line, which lives until main returns.
    HeadlessOptions options = line.options;
    const ReplayFiles& files = line.files;
    const bool port_script = line.port_script;
    // Taken before the flash check, so that while another simulator runs here the user is told
    // about that one and its flash file is not examined.
    if (folder_taken(name)) return kCannotCreateExitStatus;
    // Checked before the backend attaches, so a refusal here has not yet taken an adapter or a
    // host port.
    if (!flash_file_usable(name)) return kNoInputExitStatus;
    std::string error;
    {
        // The host backend takes hold of what the command line names before anything starts.
        std::string warning;
        // The backend is chosen from the host options, then attached with the same options. With
        // --user-net this is where a forward's taken host port ends the program. A false result
        // uses error; warning is for a start that still succeeds.
        if (!host_backend_of(options.host).attach(options.host, error, warning)) {
            std::fprintf(stderr, "%s: %s\n", name, error.c_str());
            return kUsageExitStatus;
        }
        // A warning is printed and the run continues.
        if (!warning.empty()) std::fprintf(stderr, "%s: %s\n", name, warning.c_str());
    }
    // No capture or pin log is written over the control socket, even before it is made.
    if (!line.control_path.empty()) output_file_protect(line.control_path);
    // Must follow output_file_protect: a --capture or --pin-log that names the control socket's
    // path can only be refused once that path is known. It also follows the lock, flash and
    // backend steps, so a run they refuse leaves the capture and log files alone.
    if (!open_replay_files(files, options.fast, error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return kUsageExitStatus;
    }
    options.port_script = port_script;
    // Only a flag: the playback file itself was already handed to open_replay_files.
    options.playback = !files.playback.empty();
    // UART 0's target: headless standard output prints lines among the port lines, any other
    // target takes the bytes as they come.
    bool headless = true;
#if KESTREL_WINDOW
    // --headless wins over any display; without it, a missing display still gives a headless run.
    // A build without the window keeps the initial true.
    headless = line.headless || !display_available();
#endif
    // Both conditions count: standard output with the window goes to the else branch and is opened
    // like a file or a pty, because no port lines are printed there to mix with.
    if (line.serial.target == SerialTarget::standard_output && headless) {
        // The headless front end prints the serial text itself, so serial_port_open is not called
        // on this path.
        options.serial_lines = true;
    } else {
        std::string note;
        if (!serial_port_open(line.serial, note, error)) {
            std::fprintf(stderr, "%s: %s\n", name, error.c_str());
            return kUsageExitStatus;
        }
        // The prefix is the fixed word "kestrel", not the program's name: the help text documents
        // the pty line in this form, and a script may look for it to find the device.
        if (!note.empty()) std::fprintf(stderr, "kestrel: %s\n", note.c_str());
    }
    descriptor_wait_set_busy_poll(std::chrono::microseconds(line.busy_poll_us));
    // Set before either front end starts, so that the firmware's first random values already come
    // from this seed.
    set_random_seed_word(run_seed(line));
    // A count of 0 means no --time-server was given; skipping the call leaves the built-in servers
    // in place.
    if (line.time_server_count != 0) set_host_time_servers(line.time_servers, line.time_server_count);
    // An empty path skips control_open through the short circuit. The socket is opened last, so a
    // client sees it only when the adapter, the files and the serial target have already been
    // accepted.
    if (!line.control_path.empty() &&
        !control_open(line.control_path, line.paused, options.fast, restart_ticks_done(), error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return kUsageExitStatus;
    }
#if KESTREL_WINDOW
    // The window takes its own options type, filled field by field. An option added to the
    // headless options does not reach the window until it is copied here too. serial_lines is left
    // out because it is set for headless runs only.
    if (!headless) {
        WindowOptions window;
        window.host = options.host;
        window.restart = options.restart;
        window.ticks = options.ticks;
        window.fast = options.fast;
        window.port_script = port_script;
        window.playback = options.playback;
        window.capture_file = files.capture;
        // Read straight from the command line, since main uses it for the window alone.
        window.network_status = line.network_status;
        // The status is kept so that the serial port is closed after the window has ended but
        // before main returns.
        const int status = run_window(argc, argv, window);
        serial_port_close();
        // Without this return the headless front end would run as well, after the window closed.
        return status;
    }
#endif
    const int status = run_headless(options);
    // Also reached when the serial text went out as lines and serial_port_open was not called, so
    // closing must stay harmless without an open port.
    serial_port_close();
    return status;
}
