// The device's network identity and its 24-byte stored form (options little-endian, addresses
// as bytes in network order).
#include "tcpip/network_parameters.h"

#include <cstdio>
#include <cstring>

#include "chip/report.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "chip/device_context.h"

namespace {
constexpr uint16_t kDefaultOptions = 0x0018;  // ETH_LEDS | ETH_FULL_DUPLEX

struct AddressTextRecord {
    // Only the pointer is kept, so the text it points to must outlive its use here.
    const char* suffix = "";  // of the address text: set by the address assignment
    char logged[ADDRESS_TEXT_SIZE] = "";  // the text last written to the device's log
    bool conflict = false;    // the address was given up to another host: shown instead of the suffix
};
const DeviceRecord<AddressTextRecord> address_text_record;
#define address_text (*address_text_record)

constexpr char kAddressLogPrefix[] = "address ";
}  // namespace

const DeviceRecord<NetworkParameters> network_parameters_record;

NetworkParameters network_parameters_defaults() {
    NetworkParameters p{};
    p.options = kDefaultOptions;
    const uint8_t ip[4] = {192, 168, 0, 3};
    const uint8_t mask[4] = {255, 255, 254, 0};
    const uint8_t router[4] = {192, 168, 0, 1};
    std::memcpy(p.ip_address, ip, 4);
    std::memcpy(p.subnet_mask, mask, 4);
    std::memcpy(p.default_gateway, router, 4);
    std::memcpy(p.dns_server, router, 4);
    return p;
}

// Copies field by field at the net_field offsets, so the stored form does not depend on the
// struct's padding or the processor's byte order: options 0x0018 become the bytes 18 00.
void network_parameters_to_bytes(const NetworkParameters& p, uint8_t out[NETWORK_PARAMETERS_SIZE]) {
    put_le16(out + net_field::options, p.options);
    std::memcpy(out + net_field::mac, p.mac_address, 6);
    std::memcpy(out + net_field::ip, p.ip_address, 4);
    std::memcpy(out + net_field::mask, p.subnet_mask, 4);
    std::memcpy(out + net_field::gateway, p.default_gateway, 4);
    std::memcpy(out + net_field::dns, p.dns_server, 4);
}

// The inverse of network_parameters_to_bytes. It takes the bytes as they are, without checking
// that the addresses or the mask make sense.
NetworkParameters network_parameters_from_bytes(const uint8_t in[NETWORK_PARAMETERS_SIZE]) {
    NetworkParameters p{};
    p.options = get_le16(in + net_field::options);
    std::memcpy(p.mac_address, in + net_field::mac, 6);
    std::memcpy(p.ip_address, in + net_field::ip, 4);
    std::memcpy(p.subnet_mask, in + net_field::mask, 4);
    std::memcpy(p.default_gateway, in + net_field::gateway, 4);
    std::memcpy(p.dns_server, in + net_field::dns, 4);
    return p;
}

uint16_t build_address_text(char* out) {
    const uint8_t* ip = network_parameters.ip_address;
    const uint8_t* mac = network_parameters.mac_address;
    const int length = std::snprintf(out, ADDRESS_TEXT_SIZE, "%u.%u.%u.%u : %02x-%02x-%02x-%02x-%02x-%02x%s",
                                     ip[0], ip[1], ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4],
                                     mac[5], address_text.conflict ? ADDRESS_CONFLICT_SUFFIX : address_text.suffix);
    // A negative result is a formatting error; out is then made an empty string, so callers still
    // get a terminated text.
    if (length < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have had, so a cut text is reported as the
    // ADDRESS_TEXT_SIZE - 1 characters really stored.
    return static_cast<uint16_t>(length < ADDRESS_TEXT_SIZE ? length : ADDRESS_TEXT_SIZE - 1);
}

void network_set_parameters(const NetworkParameters& p) {
    network_parameters = p;
    address_text.conflict = false;
    // Comes last because the text is built from the global record and the conflict flag, which
    // must both be up to date.
    network_address_changed();
}

void network_set_addresses(const uint8_t* ip, const uint8_t* mask, const uint8_t* gateway, const uint8_t* dns) {
    if (ip != nullptr) std::memcpy(network_parameters.ip_address, ip, 4);
    static constexpr uint8_t no_address[4] = {0, 0, 0, 0};
    if (ip != nullptr && std::memcmp(ip, no_address, 4) != 0) address_text.conflict = false;
    if (mask != nullptr) std::memcpy(network_parameters.subnet_mask, mask, 4);
    if (gateway != nullptr) std::memcpy(network_parameters.default_gateway, gateway, 4);
    if (dns != nullptr) std::memcpy(network_parameters.dns_server, dns, 4);
    // One notification after all the copies, so the text is never built from a half-changed set.
    network_address_changed();
}

void network_address_changed() {
    char text[ADDRESS_TEXT_SIZE];
    build_address_text(text);
    report_set_address_text(text);
#if KESTREL_HAS_ETHERNET
    // The log gets one line per change of the text (the setters also run when nothing changed).
    if (std::strcmp(text, address_text.logged) != 0) {
        std::memcpy(address_text.logged, text, sizeof(text));
        // The prefix's sizeof counts its NUL (8 characters + 1), so the longest text fits uncut.
        char line[sizeof(kAddressLogPrefix) + ADDRESS_TEXT_SIZE];
        std::snprintf(line, sizeof(line), "%s%s", kAddressLogPrefix, text);
        debug_line(line);
    }
#endif
}

void network_set_address_suffix(const char* suffix) {
    address_text.suffix = suffix != nullptr ? suffix : "";
    address_text.conflict = false;
    network_address_changed();
}

void network_show_address_conflict() {
    // The suffix itself is untouched and shows again once the flag is cleared.
    address_text.conflict = true;
    network_address_changed();
}
