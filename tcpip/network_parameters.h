// The device's network identity: one global record used by the whole stack, and the address
// text built from it for the front-end report. Stored at parameter offset 4 as 24 bytes: options (16-bit
// little-endian), MAC, IP, subnet mask, gateway, DNS server (addresses in network order).
#pragma once

#include <cstdint>
#include "chip/device_context.h"

inline constexpr uint16_t NETWORK_PARAMETERS_SIZE = 24;
inline constexpr uint16_t NETWORK_PARAMETERS_OFFSET = 4;

// Offsets of the fields in the stored record: the one layout of it, for the stack, the
// application's working copy and the tools.
namespace net_field {
inline constexpr uint16_t options = 0;
inline constexpr uint16_t mac = 2;
inline constexpr uint16_t ip = 8;
inline constexpr uint16_t mask = 12;
inline constexpr uint16_t gateway = 16;
inline constexpr uint16_t dns = 20;
}  // namespace net_field
static_assert(net_field::dns + 4 == NETWORK_PARAMETERS_SIZE);

struct NetworkParameters {
    uint16_t options;
    uint8_t mac_address[6];
    uint8_t ip_address[4];
    uint8_t subnet_mask[4];
    uint8_t default_gateway[4];
    uint8_t dns_server[4];
};

// The record in use. Read it anywhere; change it only through the two setters below, which
// notify (as lwIP's netif_set_addr does): the address text goes to the report.
extern const DeviceRecord<NetworkParameters> network_parameters_record;
#define network_parameters (*network_parameters_record)

// Replaces the whole record (the stored settings when they are loaded) and notifies.
void network_set_parameters(const NetworkParameters& p);
// Changes the addresses given (4 bytes each, network order; null: kept) and notifies: the
// address assignment's lease, its end, the addresses it kept over a reload.
void network_set_addresses(const uint8_t* ip, const uint8_t* mask, const uint8_t* gateway, const uint8_t* dns);

// Defaults: options 0x0018, MAC all zero, 192.168.0.3, 255.255.254.0, gateway and DNS 192.168.0.1.
NetworkParameters network_parameters_defaults();
void network_parameters_to_bytes(const NetworkParameters& p, uint8_t out[NETWORK_PARAMETERS_SIZE]);
NetworkParameters network_parameters_from_bytes(const uint8_t in[NETWORK_PARAMETERS_SIZE]);

// The address text: "IP : MAC" as "192.168.0.3 : 00-e0-4c-01-02-03", then the suffix of the
// address assignment (" (Resolved)"; "" while none runs) or the conflict mark (below). out holds ADDRESS_TEXT_SIZE
// characters; returns the length without the NUL.
uint16_t build_address_text(char* out);
// Hands the address text to the report (report_set_address_text) and, on a board with the
// network, writes "address <text>" to the device's log when the text differs from the one
// logged last. The setters call it; the
// report shows the text it was last given when the address change is signalled.
void network_address_changed();
// Sets the suffix (a static text) and hands the new address text to the report. The address
// assignment (netconfig's DHCP state) calls it.
void network_set_address_suffix(const char* suffix);
// The address has been given up because another host uses it: the address text ends in
// " (Address conflict)" instead of the suffix until the suffix is set again, an address other
// than 0.0.0.0 is set, or the whole record is replaced (a start, new settings). Hands the text
// to the report.
void network_show_address_conflict();
inline constexpr char ADDRESS_CONFLICT_SUFFIX[] = " (Address conflict)";
