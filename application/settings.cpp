// The stored settings of the application. See settings.h.
#include "application/settings.h"

#include "drivers/parameters.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "chip/device_context.h"

#ifndef KESTREL_DEFAULT_PASSWORD
#error "KESTREL_DEFAULT_PASSWORD must be set by the build"
#endif
static_assert(sizeof(KESTREL_DEFAULT_PASSWORD) == 8, "the default password has 7 characters");

namespace {

constexpr uint16_t APP_SIZE = board::kSettingsSize;
constexpr uint8_t APP_VERSION = board::kSettingsVersion;
static_assert(APP_SIZE <= PAR_DATA_SIZE - APP_PARAMETERS_OFFSET);

constexpr uint16_t WORK_NETWORK = 0;  // network block in the working copy
constexpr uint16_t WORK_APP = NETWORK_PARAMETERS_SIZE;  // application block in the working copy
constexpr uint16_t WORK_SIZE = NETWORK_PARAMETERS_SIZE + APP_SIZE;

constexpr uint16_t PAR_NETWORK = NETWORK_PARAMETERS_OFFSET;
constexpr uint16_t PAR_APP = APP_PARAMETERS_OFFSET;
constexpr uint16_t USED_TEMPORARY = PAR_TEMPORARY_REF;  // load_parameters: temporary block used

struct SettingsState {
    uint8_t* live;  // the application block in use (APP_SIZE bytes), null before the first load
    uint8_t* work;  // working copy: network block then application block (WORK_SIZE bytes)
    uint8_t net_loaded[NETWORK_PARAMETERS_SIZE];  // network block as last loaded
    LiveChangeHook live_changed;  // null: none registered
};
const DeviceRecord<SettingsState> app_record;
#define app (*app_record)

void live_changed() {
    if (app.live_changed != nullptr) app.live_changed();
}

}  // namespace

// The copies come from the heap the first time they are needed and live until the end.
void settings_ensure_copies() {
    if (app.live == nullptr) app.live = static_cast<uint8_t*>(heap_alloc(APP_SIZE));
    if (app.work == nullptr) app.work = static_cast<uint8_t*>(heap_alloc(WORK_SIZE));
}

void settings_on_live_change(LiveChangeHook hook) { app.live_changed = hook; }

uint16_t app_parameters_size() { return APP_SIZE; }
uint8_t app_parameters_version() { return APP_VERSION; }

void app_parameters_defaults(uint8_t* out) {
    mem_fill(out, 0, APP_SIZE);
    for (const SettingField& field : kAppSettings) {
        if (field.offset + field.size > APP_SIZE) continue;  // not in this board's record
        switch (field.kind) {
        case SettingKind::number8:
            out[field.offset] = static_cast<uint8_t>(field.number);
            break;
        case SettingKind::number16:
            put_le16(out + field.offset, field.number);
            break;
        case SettingKind::address:  // 0.0.0.0
            break;
        case SettingKind::credential:
        case SettingKind::text:
            if (field.text != nullptr) {
                const uint16_t length = str_length(field.text);
                mem_copy(out + field.offset, field.text, length < field.size ? length : field.size);
            }
            break;
        }
    }
}

uint16_t load_parameters(bool keep_dhcp_addresses) {
    settings_ensure_copies();
    const NetworkParameters remembered = network_parameters;

    uint8_t net[NETWORK_PARAMETERS_SIZE];
    const int block = par_read_current(PAR_NETWORK, net, NETWORK_PARAMETERS_SIZE);
    const uint16_t result = block > 0 ? USED_TEMPORARY : 0;
    NetworkParameters loaded{};
    if (block >= 0) {
        loaded = network_parameters_from_bytes(net);
        if (par_read(static_cast<uint16_t>(result | PAR_APP), app.live, APP_SIZE) != 0)
            app_parameters_defaults(app.live);
    } else {
        loaded = network_parameters_defaults();
        app_parameters_defaults(app.live);
    }

    network_parameters_to_bytes(loaded, app.work + WORK_NETWORK);

    // Keep the addresses DHCP gave; the working copy keeps the configured ones.
    if (keep_dhcp_addresses && (app.live[app_field::app_flags] & APP_FLAG_DHCP) != 0) {
        mem_copy(loaded.ip_address, remembered.ip_address, 4);
        mem_copy(loaded.subnet_mask, remembered.subnet_mask, 4);
        mem_copy(loaded.default_gateway, remembered.default_gateway, 4);
    }
    network_set_parameters(loaded);  // the address text shows the address in use

    mem_copy(app.net_loaded, app.work + WORK_NETWORK, NETWORK_PARAMETERS_SIZE);
    mem_copy(app.work + WORK_APP, app.live, APP_SIZE);
    if (app.work[WORK_APP + app_field::version] != APP_VERSION) app_parameters_defaults(app.work + WORK_APP);
    live_changed();
    return result;
}

int save_parameters(SaveMode mode) {
    settings_ensure_copies();
    const uint8_t* work_app = app.work + WORK_APP;
    if (mode == SaveMode::VALIDATE_UNLESS_NETWORK) {
        const bool dhcp_changed =
            ((work_app[app_field::app_flags] ^ app.live[app_field::app_flags]) & APP_FLAG_DHCP) != 0;
        if (dhcp_changed || mem_differs(app.work + WORK_NETWORK, app.net_loaded, NETWORK_PARAMETERS_SIZE))
            return 1;
    }
    // A temporary block left by an earlier save (new settings waiting for their reset) is
    // deleted first: flash only clears bits, so writing over it would mix both saves.
    if (par_find_block(false) != 0) par_action(PAR_DELETE_TEMPORARY);
    par_write(USED_TEMPORARY | PAR_NETWORK, app.work + WORK_NETWORK, NETWORK_PARAMETERS_SIZE);
    par_write(USED_TEMPORARY | PAR_APP, work_app, APP_SIZE);
    if (mode != SaveMode::ON_TRIAL) {
        par_action(PAR_VALIDATE_TEMPORARY);
        mem_copy(app.live, work_app, APP_SIZE);
        live_changed();
    }
    return 0;
}

bool app_credentials(const uint8_t** user, const uint8_t** password) {
    if (app.live == nullptr) return false;
    *user = app.live + app_field::user_name;
    *password = app.live + app_field::password;
    return true;
}

uint8_t* app_live() { return app.live; }
uint8_t* app_work() { return app.work; }
const uint8_t* app_net_loaded() { return app.live != nullptr ? app.net_loaded : nullptr; }
