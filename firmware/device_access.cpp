// The front end's access to the flash files (contract in device_access.h).
#include "firmware/device_access.h"

#include <cstdio>
#include <cstring>

#include "application/settings.h"
#include "filesystem/file_system.h"
#include "kernel/helpers.h"
#include "protocols/text_utils.h"
#include "tcpip/network_parameters.h"

namespace {

// The most one fs_write_chunk takes (its count is 16 bits); a STOR's chunks are segments.
constexpr uint32_t kChunk = 1024;

}  // namespace

uint32_t device_file_length(const char* name) { return fs_file_length(fs_file_address(name)); }

uint32_t device_read_file(const char* name, uint8_t* out, uint32_t capacity) {
    const uint32_t file = fs_file_address(name);
    const uint32_t length = fs_file_length(file);
    uint32_t done = 0;
    while (done < length && done < capacity) {
        const uint32_t left = (length < capacity ? length : capacity) - done;
        const uint16_t got = fs_read(file, done, out + done, static_cast<uint16_t>(left < kChunk ? left : kChunk));
        if (got == 0) break;
        done += got;
    }
    return done;
}

const char* device_write_file(const char* name, const uint8_t* data, uint32_t length) {
    const uint32_t file = fs_file_address(name);
    if (fs_slot_char(file) == '\0') return "the name's first character chooses no slot inside the file area";
    if (fs_write_in_progress()) return "another file is being written (an FTP or HTTP upload)";
    if (length == 0) return "an empty file cannot be stored";
    if (fs_room(file) == 0) return "the slot lies inside the room of an earlier file";
    if (length > fs_room(file)) return "the file would run over the next file or past the end of the file area";
    uint32_t written = 0;
    while (written < length) {
        const uint32_t piece = length - written < kChunk ? length - written : kChunk;
        const uint32_t now = fs_write_chunk(file, data + written, static_cast<uint16_t>(piece));
        if (now != written + piece) {
            if (written != 0 && fs_open_file() == file) fs_abandon_file();
            return "the file system refused a chunk (the flash driver failed or the room ended)";
        }
        written = now;
    }
    const uint8_t type = fs_file_type(name);
    if (fs_close_file(file, &type) != length) return "the file could not be closed (the flash driver failed)";
    return nullptr;
}

const char* device_delete_file(const char* name) {
    const uint32_t file = fs_file_address(name);
    if (fs_write_in_progress()) return "a file is being written (an FTP or HTTP upload)";
    if (fs_file_length(file) == 0) return "no such file";
    return fs_delete_file(file) == 0 ? nullptr : "the flash driver refused the erase";
}

namespace {

// Where a setting lives: in the working copy (network record first, then the application
// record) at `offset`, `size` bytes.
struct SettingPlace {
    DeviceSettingInfo info;
    uint16_t offset;  // in the working copy
    uint8_t size;
    bool credential;  // ended by '&' unless it fills the field
};

constexpr uint16_t kApp = NETWORK_PARAMETERS_SIZE;  // the application record in the working copy

consteval uint16_t app_offset(char code) { return static_cast<uint16_t>(kApp + app_setting(code).offset); }
consteval uint8_t app_size(char code) { return app_setting(code).size; }

consteval SettingPlace number_setting(const char* name, char code) {
    return {{name, DeviceSettingKind::number, false, false, app_size(code) == 1 ? 0xFFu : 0xFFFFu}, app_offset(code),
            app_size(code), false};
}
consteval SettingPlace text_setting(const char* name, char code, bool secret, bool credential) {
    // A text ends at its zero byte (a credential at '&') unless it fills its field.
    return {{name, DeviceSettingKind::text, secret, false, app_size(code)}, app_offset(code), app_size(code), credential};
}

constexpr SettingPlace kSettings[] = {
    {{"mac", DeviceSettingKind::mac, false, true, 0}, net_field::mac, 6, false},
    {{"ip", DeviceSettingKind::address, false, true, 0}, net_field::ip, 4, false},
    {{"mask", DeviceSettingKind::address, false, true, 0}, net_field::mask, 4, false},
    {{"gateway", DeviceSettingKind::address, false, true, 0}, net_field::gateway, 4, false},
    {{"dns", DeviceSettingKind::address, false, true, 0}, net_field::dns, 4, false},
    number_setting("app_flags", 'f'),
    number_setting("service_port", 'p'),
    {{"allowed_client", DeviceSettingKind::address, false, false, 0}, app_offset('a'), 4, false},
    text_setting("user_name", 'u', false, true),
    text_setting("password", 'w', true, true),
    text_setting("device_name", 'n', false, false),
    number_setting("limit_high", 'h'),
    number_setting("limit_low", 'l'),
    number_setting("user_port_direction", 'd'),
    number_setting("user_port_levels", 'q'),
    number_setting("led_states", 'L'),
    text_setting("smtp_user_name", 'U', false, false),
    text_setting("smtp_password", 'P', true, false),
    text_setting("mail_address", 'M', false, false),
    text_setting("smtp_server", 'S', false, false),
};
constexpr int kSettingCount = sizeof kSettings / sizeof kSettings[0];

// The settings that exist on this board: a field past the board's record does not.
int board_setting_count() {
    int count = 0;
    for (const SettingPlace& place : kSettings)
        if (place.info.network || place.offset + place.size <= kApp + board::kSettingsSize) ++count;
    return count;
}

const SettingPlace* place_of(int index) {
    int seen = 0;
    for (const SettingPlace& place : kSettings) {
        if (!place.info.network && place.offset + place.size > kApp + board::kSettingsSize) continue;
        if (seen++ == index) return &place;
    }
    return nullptr;
}

bool parse_number(const char* text, uint32_t max, uint32_t& out) {
    if (*text == '\0') return false;
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > max) return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

int hex_value(char c) { return hex_digit(static_cast<unsigned char>(c)); }

bool parse_mac(const char* text, uint8_t out[6]) {
    for (int byte = 0; byte < 6; ++byte) {
        if (byte > 0 && *text != ':' && *text != '-') return false;
        if (byte > 0) ++text;
        const int high = hex_value(text[0]);
        const int low = high < 0 ? -1 : hex_value(text[1]);
        if (low < 0) return false;
        out[byte] = static_cast<uint8_t>(high << 4 | low);
        text += 2;
    }
    return *text == '\0';
}

// Checks one value and, with `into`, writes it into that copy of the working copy.
const char* check_value(const SettingPlace& place, const char* text, uint8_t* into) {
    const DeviceSettingInfo& info = place.info;
    switch (info.kind) {
        case DeviceSettingKind::number: {
            uint32_t value = 0;
            if (!parse_number(text, info.max, value))
                return info.max == 0xFF ? ("must be a whole number from 0 to 255")
                                        : ("must be a whole number from 0 to 65535");
            if (into != nullptr) {
                into[place.offset] = static_cast<uint8_t>(value);
                if (place.size == 2) into[place.offset + 1] = static_cast<uint8_t>(value >> 8);
            }
            return nullptr;
        }
        case DeviceSettingKind::address: {
            uint8_t address[4];
            if (!dotted_address(text, address)) return ("must be four numbers of 0 to 255 joined by dots");
            if (into != nullptr) std::memcpy(into + place.offset, address, 4);
            return nullptr;
        }
        case DeviceSettingKind::mac: {
            uint8_t mac[6];
            if (!parse_mac(text, mac)) return ("must be six hexadecimal bytes joined by colons");
            if (into != nullptr) std::memcpy(into + place.offset, mac, 6);
            return nullptr;
        }
        case DeviceSettingKind::text: {
            const std::size_t length = std::strlen(text);
            if (length > place.size) return ("is longer than its field");
            for (std::size_t i = 0; i < length; ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                if (c < 0x20 || c == 0x7F) return ("holds a control character");
                if (place.credential && c == '&') return ("may not hold '&' (it ends the field)");
            }
            if (into != nullptr) {
                std::memset(into + place.offset, 0, place.size);
                std::memcpy(into + place.offset, text, length);
                if (place.credential && length < place.size) into[place.offset + length] = '&';
            }
            return nullptr;
        }
    }
    return ("cannot be set");
}

}  // namespace

int device_setting_count() { return board_setting_count(); }

const DeviceSettingInfo* device_setting_info(int index) {
    const SettingPlace* place = place_of(index);
    return place != nullptr ? &place->info : nullptr;
}

bool device_setting_text(int index, char* out, uint16_t capacity) {
    const SettingPlace* place = place_of(index);
    if (place == nullptr || place->info.secret || capacity == 0) return false;
    settings_ensure_copies();
    const uint8_t* work = app_work();
    const uint8_t* at = work + place->offset;
    switch (place->info.kind) {
        case DeviceSettingKind::number:
            std::snprintf(out, capacity, "%u", place->size == 1 ? at[0] : static_cast<unsigned>(at[0] | at[1] << 8));
            return true;
        case DeviceSettingKind::address:
            std::snprintf(out, capacity, "%u.%u.%u.%u", at[0], at[1], at[2], at[3]);
            return true;
        case DeviceSettingKind::mac:
            std::snprintf(out, capacity, "%02x:%02x:%02x:%02x:%02x:%02x", at[0], at[1], at[2], at[3], at[4], at[5]);
            return true;
        case DeviceSettingKind::text: {
            uint16_t length = 0;
            while (length < place->size && length + 1 < capacity && at[length] != 0 &&
                   !(place->credential && at[length] == '&'))
                ++length;
            std::memcpy(out, at, length);
            out[length] = '\0';
            return true;
        }
    }
    return false;
}

const char* device_settings_set(const char* const* names, const char* const* values, int count, int& refused,
                                bool& network_changed) {
    network_changed = false;
    refused = -1;
    const int known = board_setting_count();
    const SettingPlace* places[kSettingCount];
    if (count < 0 || count > kSettingCount) return "too many settings in one call";
    for (int i = 0; i < count; ++i) {
        refused = i;
        places[i] = nullptr;
        for (int j = 0; j < known; ++j)
            if (std::strcmp(names[i], place_of(j)->info.name) == 0) places[i] = place_of(j);
        if (places[i] == nullptr) return "is no setting of this board";
        if (const char* reason = check_value(*places[i], values[i], nullptr)) return reason;
    }
    refused = -1;
    settings_ensure_copies();
    uint8_t* work = app_work();
    for (int i = 0; i < count; ++i) {
        uint8_t before[6];
        std::memcpy(before, work + places[i]->offset, places[i]->size < 6 ? places[i]->size : 6);
        check_value(*places[i], values[i], work);
        if (places[i]->info.network && std::memcmp(before, work + places[i]->offset, places[i]->size < 6 ? places[i]->size : 6) != 0)
            network_changed = true;
    }
    save_parameters(SaveMode::VALIDATE);
    return nullptr;
}
