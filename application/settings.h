// The stored settings of the application: the layout of the application record as one table of
// fields (code letter, offset, size, kind, factory value), the factory settings built from it,
// and the copies the device works with, loaded from and saved to the parameter store.
//
// The network record (parameter offset 4) sits with the stack that reads it
// (tcpip/network_parameters.h); the application record follows it at parameter offset 28, the
// board's kSettingsSize bytes (158 with the SMTP fields; a block that ends before them holds 58).
// The copies come from the heap at the application task's first run (or the first load) and
// live until the end; the application task and the web interface callbacks share them in the
// cooperative kernel, without locks.
#pragma once

#include <cstdint>

#include "boards/board.h"
#include "tcpip/network_parameters.h"

inline constexpr uint16_t APP_PARAMETERS_OFFSET = 28;

// How a field's bytes are read.
enum class SettingKind : uint8_t {
    number8,     // one byte
    number16,    // 16 bits, little-endian
    address,     // an IPv4 address, in network order
    credential,  // a text that fills its field or ends at '&' (user name, password)
    text,        // a text that fills its field or ends at a zero byte
};

struct SettingField {
    char code;         // the field's letter, unique in the table
    uint16_t offset;   // in the application record
    uint8_t size;      // bytes
    SettingKind kind;
    uint16_t number;   // the factory value of a number (0 for the others)
    const char* text;  // the factory bytes of a text (the rest of the field zero); null: none
};

// The application record, field after field. A field that ends beyond the board's record
// (kSettingsSize) does not exist on that board.
inline constexpr SettingField kAppSettings[] = {
    {'v', 0, 1, SettingKind::number8, board::kSettingsVersion, nullptr},           // record version
    {'r', 2, 2, SettingKind::number16, 120, nullptr},                              // spare value
    {'o', 4, 2, SettingKind::number16, 0x2020, nullptr},                           // serial options
    {'p', 6, 2, SettingKind::number16, 23, nullptr},                               // service port
    {'f', 8, 1, SettingKind::number8, 0x5D, nullptr},                              // application flags
    {'c', 9, 1, SettingKind::number8, 7, nullptr},                                 // serial selection
    {'a', 10, 4, SettingKind::address, 0, nullptr},                                // allowed client (0: any)
    {'u', 14, 8, SettingKind::credential, 0, "ADMIN&  "},                          // web user name
    {'w', 22, 8, SettingKind::credential, 0, KESTREL_DEFAULT_PASSWORD "&"},        // web password
    {'n', 30, 21, SettingKind::text, 0, "Kestrel Number 1"},                       // device name
    {'h', 51, 1, SettingKind::number8, 80, nullptr},                               // upper limit
    {'l', 52, 1, SettingKind::number8, 20, nullptr},                               // lower limit
    {'d', 53, 1, SettingKind::number8, board::kUserPortDefault, nullptr},          // user port direction
    {'q', 54, 1, SettingKind::number8, board::kUserPortDefault, nullptr},          // user port levels
    {'L', 56, 2, SettingKind::number16, 0, nullptr},                               // LED states
    {'U', 58, 23, SettingKind::text, 0, "User name"},                              // SMTP user name
    {'P', 81, 11, SettingKind::text, 0, "*********"},                              // SMTP password
    {'M', 92, 31, SettingKind::text, 0, "kestrel@example.com"},                    // sender address
    {'S', 123, 35, SettingKind::text, 0, "mail.example.com"},                      // SMTP server
};

// The field with that letter; the compiler refuses a letter the table lacks.
consteval const SettingField& app_setting(char code) {
    for (const SettingField& field : kAppSettings)
        if (field.code == code) return field;
    throw "no such setting";
}

namespace settings_check {
consteval bool fields_in_order() {
    uint16_t end = 0;
    for (const SettingField& field : kAppSettings) {
        if (field.offset < end) return false;
        if (field.text != nullptr && (field.kind != SettingKind::text && field.kind != SettingKind::credential)) return false;
        end = static_cast<uint16_t>(field.offset + field.size);
    }
    return true;
}
static_assert(fields_in_order(), "the fields follow one another without overlapping");
static_assert(app_setting('S').offset + app_setting('S').size == 158, "the whole record ends at 158 bytes");
}  // namespace settings_check

// Field offsets in the stored application block (16-bit values little-endian), from the table.
namespace app_field {
inline constexpr uint16_t version = app_setting('v').offset;
inline constexpr uint16_t spare_value = app_setting('r').offset;
inline constexpr uint16_t serial_options = app_setting('o').offset;
inline constexpr uint16_t service_port = app_setting('p').offset;
inline constexpr uint16_t app_flags = app_setting('f').offset;
inline constexpr uint16_t serial_selection = app_setting('c').offset;
inline constexpr uint16_t allowed_client = app_setting('a').offset;
inline constexpr uint16_t user_name = app_setting('u').offset;  // ended by '&' unless it fills the field
inline constexpr uint16_t password = app_setting('w').offset;   // same form
inline constexpr uint16_t device_name = app_setting('n').offset;
inline constexpr uint16_t limit_h = app_setting('h').offset;
inline constexpr uint16_t limit_l = app_setting('l').offset;
inline constexpr uint16_t user_port_direction = app_setting('d').offset;
inline constexpr uint16_t user_port_outputs = app_setting('q').offset;
inline constexpr uint16_t led_states = app_setting('L').offset;
inline constexpr uint16_t smtp_user_name = app_setting('U').offset;
inline constexpr uint16_t smtp_password = app_setting('P').offset;
inline constexpr uint16_t mail_address = app_setting('M').offset;
inline constexpr uint16_t smtp_server = app_setting('S').offset;
}  // namespace app_field

// app_flags bits.
inline constexpr uint8_t APP_FLAG_SMTP_LOGIN = 0x01;
inline constexpr uint8_t APP_FLAG_DHCP = 0x02;
inline constexpr uint8_t APP_FLAG_FTP = 0x04;
inline constexpr uint8_t APP_FLAG_HTTP = 0x08;
inline constexpr uint8_t APP_FLAG_HTTP_AUTH = 0x20;
inline constexpr uint8_t APP_FLAG_FTP_OPTION = 0x80;
static_assert(app_setting('f').number == (APP_FLAG_SMTP_LOGIN | APP_FLAG_FTP | APP_FLAG_HTTP | 0x10 | 0x40));

// The stored application block: the board's kSettingsSize bytes and its kSettingsVersion.
uint16_t app_parameters_size();
uint8_t app_parameters_version();
// The factory settings of the application block (app_parameters_size() bytes), from the table.
void app_parameters_defaults(uint8_t* out);

// Loads the settings from the block that counts (par_read_current): the network record into
// network_parameters (the address text follows), the application record into the live copy
// (factory settings when the store has none), both into the working copy (the factory
// application settings when the stored record has another version). With keep_dhcp_addresses
// and DHCP on, the address, mask and gateway in use stay. 0x8000 when the temporary block was
// used, else 0.
uint16_t load_parameters(bool keep_dhcp_addresses);
// How save_parameters stores the working copy.
enum class SaveMode : uint8_t {
    VALIDATE,                  // written and made the valid block at once
    ON_TRIAL,                  // written as the temporary block only: on trial after a reset
    VALIDATE_UNLESS_NETWORK,   // as VALIDATE, unless the network settings or the DHCP flag
                               // changed: then nothing is written and the answer is 1
};
// Saves the working copy as `mode` says. 0 when it was written, 1 when VALIDATE_UNLESS_NETWORK
// found changed network settings.
int save_parameters(SaveMode mode);
// The services' login source (the live block's user_name and password; false before the first
// load), wired by the board.
bool app_credentials(const uint8_t** user, const uint8_t** password);

// Run-time copies (null before the first load): live application block, working copy
// (network block followed by application block), network block as last loaded.
uint8_t* app_live();
uint8_t* app_work();
const uint8_t* app_net_loaded();
// The copies, from the heap the first time (the application task's first run).
void settings_ensure_copies();
// Called after every load and every save that changed the live copy (the application task
// registers it at its first run: the services follow the live block); null: none.
using LiveChangeHook = void (*)();
void settings_on_live_change(LiveChangeHook hook);
