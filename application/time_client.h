// The time-of-day client (TIME protocol, TCP port 37): at start it connects to the first time
// server of its table; the first four bytes a server sends are the seconds since 1900, from
// which time_of_day (seconds since midnight) is set. From then on the application task's timer
// event 30 counts it on once a second. A server that aborts, or closes before any time came,
// hands over to the next one of the table, each tried once, in table order; when none answers,
// time_of_day stays 0 and does not count.
//
// Callers: time_client_start from the application task (first run, normal start) and from
// confirm_settings (a web interface callback); time_of_day_second from the application task's
// timer event; time_client_callback from TCP reception and the TCP task's poll (Eth and TCP
// tasks). All cooperative: the state takes no lock. Network builds only.
//
// The table: three public TIME servers; the host program can replace it for one run
// (host_time_servers, the --time-server option), so that a LAN without internet access can use
// a local TIME server. A server 0.0.0.0 is no server: it is skipped, and a table of such
// entries only starts no client at all.
#pragma once

#include <cstdint>

inline constexpr uint16_t TIME_PORT = 37;
inline constexpr uint8_t TIME_TOS = 16;
inline constexpr uint16_t TIME_IDLE_TIMEOUT = 120;  // seconds (poll periods)
inline constexpr uint8_t TIME_SERVER_COUNT = 3;
// The count's era boundary: a count below it is taken as after the 32-bit wrap of
// 2036-02-07 06:28:16 UTC (as NTP does with its own count since 1900), since no clock that
// answers today can be before 1968.
inline constexpr uint32_t TIME_ERA_PIVOT = 0x80000000u;
inline constexpr uint32_t TIME_ZONE_SECONDS = 3600;
inline constexpr uint32_t SECONDS_PER_DAY = 86400;
inline constexpr uint16_t TIME_SECOND_TICKS = 20;
inline constexpr uint8_t TIME_NO_SOCKET = 0xFF;

// The built-in table, in the order the servers are tried.
extern const uint8_t time_default_servers[TIME_SERVER_COUNT][4];

// Seconds since midnight, UTC + 1 h, for a received count of seconds since 1900-01-01 00:00
// UTC (RFC 868); 1900-01-01 began at midnight, so the count modulo a day is the time of day
// in UTC. A count below TIME_ERA_PIVOT counts from 2036-02-07 06:28:16 UTC (2^32 seconds).
uint32_t time_from_count(uint32_t count);

// Gets the client's socket (once) and connects to the first server of the table in use. A
// connection still under way is given up (the table starts again from its first server).
void time_client_start();
// The application's event 30: time_of_day + 1, back to 0 after 86399; the caller restarts its
// timer. Does nothing while no time has been received.
void time_of_day_second();
// Seconds since midnight; 0 while no time has been received.
uint32_t time_of_day();
// The seconds since 1900-01-01 00:00 UTC now (the count received and the ticks since); false
// while no time has been received.
bool time_since_1900(uint64_t* seconds);
bool time_received();
// The index of the server tried last (0..2), and the socket (TIME_NO_SOCKET before the first start).
uint8_t time_server_index();
uint8_t time_socket();

// The TCP callback of the client's socket.
uint8_t time_client_callback(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value);
