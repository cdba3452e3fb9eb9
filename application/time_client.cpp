// The time-of-day client. See time_client.h.
//
//   time_client_start -> tcp_connect (server 0)
//   tcp reception -> time_client_callback: DATA -> time_of_day, timer event 30
//                                          ABORTED / CLOSED before any time -> next server
#include "application/time_client.h"

#include "application/app_task.h"
#include "chip/host_interface.h"
#include "kernel/helpers.h"
#include "kernel/timers.h"
#include "tcpip/tcp.h"
#include "chip/device_context.h"

// time.nist.gov servers that answer the TIME protocol on TCP port 37.
const uint8_t time_default_servers[TIME_SERVER_COUNT][4] = {
    {129, 6, 15, 28},   // time-a-g.nist.gov
    {129, 6, 15, 29},   // time-b-g.nist.gov
    {132, 163, 97, 1},  // time-a-wwv.nist.gov
};

namespace {

constexpr uint8_t COUNT_SIZE = 4;

// A received count as seconds since 1900: past the wrap of 2036 below the pivot.
uint64_t since_1900_of(uint32_t count) { return count < TIME_ERA_PIVOT ? count + (uint64_t{1} << 32) : count; }

struct TimeClient {
    uint8_t socket = TIME_NO_SOCKET;
    uint8_t server_index;     // the server tried last
    uint8_t server_count;     // servers in the table in use (1..3)
    uint8_t servers[TIME_SERVER_COUNT][4];
    uint8_t count_bytes[COUNT_SIZE];  // the count as it arrives, possibly over several segments
    uint8_t count_received;   // bytes of count_bytes filled, 0..4
    bool received;            // a time has come: time_of_day is valid and counts
    bool connecting;          // inside our own tcp_connect: its CLOSED report is not a failure
    uint32_t time_of_day;     // seconds since midnight, < 86400
    uint64_t since_1900;      // the count received, after the 2036 wrap where it is past it
    uint32_t received_at;     // tick count when it came
};
const DeviceRecord<TimeClient> client_record;
#define client (*client_record)

bool unset(const uint8_t* address) { return (address[0] | address[1] | address[2] | address[3]) == 0; }

// Connects to the server at server_index, or to the first one after it that is set; a server
// 0.0.0.0 is no server. Nothing when none is left.
void connect_from(uint8_t index) {
    while (index < client.server_count && unset(client.servers[index])) ++index;
    if (index >= client.server_count) return;  // every server was tried once
    client.server_index = index;
    client.count_received = 0;
    client.connecting = true;
    tcp_connect(client.socket, client.servers[index], TIME_PORT, 0, 0);
    client.connecting = false;
}

// The server tried last has failed: the next one, if any is left.
void try_next_server() { connect_from(static_cast<uint8_t>(client.server_index + 1)); }

void take_count(const uint8_t* data, uint16_t length) {
    for (uint16_t i = 0; i < length && client.count_received < COUNT_SIZE; ++i)
        client.count_bytes[client.count_received++] = data[i];
    if (client.count_received < COUNT_SIZE || client.received) return;
    const uint32_t count = get_be32(client.count_bytes);
    client.time_of_day = time_from_count(count);
    client.since_1900 = since_1900_of(count);
    client.received_at = tick_count();
    client.received = true;
    task_timer_start('a', TIME_SECOND_TICKS, APP_EVENT_TIME_SECOND);
}

}  // namespace

uint32_t time_from_count(uint32_t count) {
    return static_cast<uint32_t>((since_1900_of(count) + TIME_ZONE_SECONDS) % SECONDS_PER_DAY);
}

void time_client_start() {
    client.server_count = host_time_servers(client.servers);
    if (client.server_count == 0) {
        mem_copy(client.servers, time_default_servers, sizeof(client.servers));
        client.server_count = TIME_SERVER_COUNT;
    }
    bool any = false;
    for (uint8_t i = 0; i < client.server_count; ++i) any = any || !unset(client.servers[i]);
    if (!any) return;  // no time server for this run
    if (client.socket == TIME_NO_SOCKET) {
        const int8_t socket = tcp_get_socket(TIME_TOS, TIME_IDLE_TIMEOUT, time_client_callback);
        if (socket < 0) return;  // no socket free: no time of day
        client.socket = static_cast<uint8_t>(socket);
    } else {
        client.connecting = true;
        tcp_close(client.socket);  // an earlier attempt still under way
        client.connecting = false;
    }
    client.server_index = 0;
    connect_from(0);
}

void time_of_day_second() {
    if (!client.received) return;
    client.time_of_day = client.time_of_day + 1 >= SECONDS_PER_DAY ? 0 : client.time_of_day + 1;
}

uint32_t time_of_day() { return client.time_of_day; }

bool time_since_1900(uint64_t* seconds) {
    if (!client.received) return false;
    *seconds = client.since_1900 + (tick_count() - client.received_at) / TIME_SECOND_TICKS;
    return true;
}
bool time_received() { return client.received; }
uint8_t time_server_index() { return client.server_index; }
uint8_t time_socket() { return client.socket; }

uint8_t time_client_callback(uint8_t socket, uint8_t event, uint8_t* pointer, uint16_t value) {
    if (socket != client.socket || client.connecting) return 0;
    switch (event) {
    case TCP_EVENT_DATA:  // the count: its first four bytes
        if (pointer != nullptr) take_count(pointer, value);
        return 0;
    case TCP_EVENT_ABORTED:  // refused, reset or given up: the next server
        if (!client.received) try_next_server();
        return 0;
    case TCP_EVENT_CLOSED:  // closed before any time came: the next server
        if (!client.received) try_next_server();
        return 0;
    case TCP_EVENT_PEER_CLOSING:  // 0: the stack closes at once; CLOSED follows
    default:
        return 0;
    }
}
