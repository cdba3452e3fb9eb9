// The user-mode network backend (--user-net): the simulated Ethernet controller's frames go into
// a small NAT stack in this process (libslirp) instead of a host interface, so no root, no
// capability and no TAP is needed. The NAT's network is 10.0.2.0/24:
//
//   10.0.2.2   the host: connections to it reach the host's own loopback (127.0.0.1)
//   10.0.2.3   the DNS server: answers from the host's resolver
//   10.0.2.15  the first address its DHCP server hands out (then .16, ...)
//
// A device with a static address in 10.0.2.0/24 (not .0, .2, .3, .255) works too. The device's
// own connections leave through the host's sockets, to wherever the host lets this user connect.
// Forwards (--forward tcp:[ADDR:]HOSTPORT:DEVICEPORT, udp:..., repeatable) listen on the host,
// on 127.0.0.1 unless ADDR is given, and carry each connection or datagram to the device's port
// at the device's address: the one it was last seen sending from (its lease or static address;
// 10.0.2.15 before it sent anything). --forward-ftp [ADDR:]HOSTPORT forwards HOSTPORT to the
// device's FTP port 21 and, for every passive transfer the device offers on it (227 reply,
// port P from the device's ephemeral range), forwards the same port P on the same host address
// to the device's P before the reply reaches the client. The reply still names the device's
// address: the client uses the control connection's address instead (Python's ftplib does so
// by default, curl since 7.74 by default or with --ftp-skip-pasv-ip, lftp with
// "set ftp:ignore-pasv-address yes").
//
//   firmware -> send_frame_to_host -> user_net_send: a copy queued, the read thread woken
//   the host link's read thread (frontend/host/host_link.h, as a HostLink::Source):
//     libslirp's sockets and timers and the queue's event -> the queued frames into libslirp
//     -> libslirp's frames for the device -> HostLink::deliver -> SIM_ETHERNET_RX
//
// Both directions go through the front end's frame path (frontend/host/frame_path.h), so
// --capture, the control socket's frame events and --busy-poll work as with the other
// backends. Threads: the front end's thread parses and attaches (the NAT is made and every
// forward bound there, so that a taken port ends the program before anything runs), opens,
// stops and closes; every libslirp call after the attach runs on the read thread. user_net_send
// runs under the simulation lock on either thread and only queues.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The NAT's addresses (network byte order is the caller's business: these are a.b.c.d bytes).
inline constexpr uint8_t USER_NET_NETWORK[4] = {10, 0, 2, 0};
inline constexpr uint8_t USER_NET_HOST[4] = {10, 0, 2, 2};
inline constexpr uint8_t USER_NET_DNS[4] = {10, 0, 2, 3};
inline constexpr uint8_t USER_NET_DHCP_START[4] = {10, 0, 2, 15};
// Frames queued from the device while the read thread has not taken them; more are dropped.
inline constexpr int USER_NET_QUEUE_MOST = 512;
// Passive FTP forwards kept at once; the oldest is removed (its connection, if made, stays).
inline constexpr int USER_NET_PASSIVE_MOST = 8;

// One forward from a host address and port to a port of the device.
struct UserNetForward {
    bool udp = false;
    uint8_t host_address[4] = {127, 0, 0, 1};
    uint16_t host_port = 0;
    uint16_t device_port = 0;
    bool ftp = false;  // --forward-ftp: the device's passive ports are forwarded as offered
};

// Reads one setting's value: --forward "tcp:[ADDR:]HOSTPORT:DEVICEPORT" or "udp:...", and
// --forward-ftp "[ADDR:]HOSTPORT" (device port 21). Ports 1 to 65535, ADDR a dotted IPv4
// address. False with a message that names the option and the value.
bool user_net_parse_forward(const std::string& option, const std::string& value, UserNetForward& forward,
                            std::string& error);
// "tcp 127.0.0.1:8080 -> device port 80" (with ", passive ports too" for an FTP forward).
std::string user_net_forward_text(const UserNetForward& forward);

// Makes the NAT and binds every forward. False with a message for the user when a forward's
// host port is taken (or cannot be bound), naming it; nothing is left bound then. A NAT made
// before is closed first.
bool user_net_attach(const std::vector<UserNetForward>& forwards, std::string& error);
bool user_net_attached();
// The device's address the forwards point to now (a.b.c.d), 10.0.2.15 until it sent a frame.
std::string user_net_device_address();

void user_net_open();    // starts the read thread (the Ethernet driver's opener)
void user_net_stop();    // stops it: the NAT waits, its sockets unread
void user_net_close();   // stops it and closes the NAT and every forward
bool user_net_reading();
std::string user_net_last_error();
// The frame path's sender: queues a copy for the read thread. 1 when queued, 0 when no NAT is
// attached or the queue is full.
int user_net_send(const uint8_t* frame, uint16_t length);
