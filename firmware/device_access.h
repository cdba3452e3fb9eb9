// The front end's narrow way into the firmware's flash files and stored settings. Files: read,
// write and delete a file by name through the file system's own calls, with the checks an FTP STOR makes (the name's first
// character chooses the slot, only slots inside the file area are stored, the one write context
// must be free, a file never runs over another file's room, a write takes effect whole or not at
// all). The control socket's file calls use it.
//
// Called by the front end with simulation_lock() held (between ticks). Buffers are the caller's
// and only read or written during the call.
#pragma once

#include <cstdint>

// The file's content length (0: no file of that name). name: zero-terminated, its first
// character chooses the slot.
uint32_t device_file_length(const char* name);
// Copies up to `capacity` content bytes of the named file into `out`; the count copied.
uint32_t device_read_file(const char* name, uint8_t* out, uint32_t capacity);
// Writes the named file (its type from the name's extension, as a STOR does). Null when written,
// else the reason it was refused (a text that stays valid).
const char* device_write_file(const char* name, const uint8_t* data, uint32_t length);
// Deletes the named file. Null when deleted, else the reason.
const char* device_delete_file(const char* name);

// Settings: the stored network record and application record by field name, read and written
// through the settings' own table and working copy, with the checks the web forms make (an
// address is four numbers of 0 to 255 joined by dots; a number within its field; a text that
// fits its field; a login name without '&'). Secrets (the web and SMTP passwords) are written,
// never read back.
enum class DeviceSettingKind : uint8_t { number, address, mac, text };

struct DeviceSettingInfo {
    const char* name;      // "device_name", "ip", ...
    DeviceSettingKind kind;
    bool secret;           // written only: its value is never read back
    bool network;          // a field of the network record: it takes effect at the next start
    uint32_t max;          // number: the largest value; text: the most characters
};

// The settings of this board, in a fixed order: how many, and each one's description (null
// past the end).
int device_setting_count();
const DeviceSettingInfo* device_setting_info(int index);
// The stored value of setting `index` as text (a number in decimal, an address dotted, a MAC as
// 02:00:00:00:00:03, a text as it is) into out (capacity bytes, zero-terminated). False for a
// secret or an index out of range.
bool device_setting_text(int index, char* out, uint16_t capacity);
// Sets the named settings to the given texts as one change: every value is checked first, and
// a refusal changes nothing: the reason ("must be four numbers of 0 to 255 joined by dots", a
// text that stays valid) with `refused` the index into names of the setting refused. Then the
// whole working copy is saved and made valid at once. Null when saved; network_changed tells
// whether a network field changed (it takes effect at the next start).
const char* device_settings_set(const char* const* names, const char* const* values, int count, int& refused,
                                bool& network_changed);
