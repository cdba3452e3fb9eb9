// The application task and its parameters. See app_task.h.
#include "application/app_task.h"

#include "boards/board.h"
#include "chip/chip.h"
#include "chip/ethernet.h"
#include "chip/registers.h"
#include "drivers/parameters.h"
#include "drivers/startup.h"
#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"

#ifndef KESTREL_DEFAULT_PASSWORD
#error "KESTREL_DEFAULT_PASSWORD must be set by the build"
#endif
static_assert(sizeof(KESTREL_DEFAULT_PASSWORD) == 8, "the default password has 7 characters");

namespace {

constexpr uint16_t APP_SIZE = board::kSettingsSize;
constexpr uint8_t APP_VERSION = board::kSettingsVersion;
constexpr uint8_t USER_PORT_DEFAULT = board::kUserPortDefault;
static_assert(APP_SIZE <= PAR_DATA_SIZE - APP_PARAMETERS_OFFSET);

constexpr uint16_t WORK_NETWORK = 0;  // network block in the working copy
constexpr uint16_t WORK_APP = NETWORK_PARAMETERS_SIZE;  // application block in the working copy
constexpr uint16_t WORK_SIZE = NETWORK_PARAMETERS_SIZE + APP_SIZE;

constexpr uint16_t PAR_NETWORK = NETWORK_PARAMETERS_OFFSET;
constexpr uint16_t PAR_APP = APP_PARAMETERS_OFFSET;
constexpr uint16_t USED_TEMPORARY = PAR_TEMPORARY_REF;  // load_parameters: temporary block used

// Text defaults: {field offset, field size, text}. Bytes after the text are zero.
struct TextDefault {
    uint16_t offset;
    uint16_t size;
    const char* text;
};
constexpr TextDefault kTextDefaults[] = {
    {app_field::user_name, 8, "ADMIN&  "},
    {app_field::password, 8, KESTREL_DEFAULT_PASSWORD "&"},
    {app_field::device_name, 21, "Kestrel Number 1"},
    {app_field::smtp_user_name, 23, "User name"},
    {app_field::smtp_password, 11, "*********"},
    {app_field::mail_address, 31, "kestrel@example.com"},
    {app_field::smtp_server, 35, "mail.example.com"},
};

constexpr uint8_t DEFAULT_APP_FLAGS = APP_FLAG_SMTP_LOGIN | APP_FLAG_FTP | APP_FLAG_HTTP | 0x10 | 0x40;
static_assert(DEFAULT_APP_FLAGS == 0x5D);

// User port pins 0-3 (the only pins whose direction the settings choose).
constexpr uint32_t USER_PINS = 0x0F;

struct AppState {
    uint8_t* live;  // the application block in use (APP_SIZE bytes), null before the first run
    uint8_t* work;  // working copy: network block then application block (WORK_SIZE bytes)
    uint8_t net_loaded[NETWORK_PARAMETERS_SIZE];  // network block as last loaded
    uint8_t state;  // APP_NOT_STARTED, APP_NORMAL or APP_TRIAL
    const AppServices* services;  // registered by the wiring of a board with a network; null: none
};
AppState app;

// The copies come from the heap the first time they are needed and live until the end.
void ensure_copies() {
    if (app.live == nullptr) app.live = static_cast<uint8_t*>(heap_alloc(APP_SIZE));
    if (app.work == nullptr) app.work = static_cast<uint8_t*>(heap_alloc(WORK_SIZE));
}

void enable_port(int port) {
    SystemControl& sysctl = chip().sysctl;
    sysctl.RCGC2 |= GPIO_PORT_BIT(port);
    sysctl.SRCR2 &= ~GPIO_PORT_BIT(port);
}


// Once the services run, they follow the live block whenever it changes (a saved new device
// name is answered at once, not only after the next start).
void follow_live_block() {
    if (app.state != APP_NOT_STARTED && app.services != nullptr) app.services->live_changed(app.live);
}

void handle_timer_event(uint8_t event) {
    switch (event) {
    case APP_EVENT_TRIAL_EXPIRED:  // the new settings were not confirmed: back to the valid ones
        par_action(PAR_DELETE_TEMPORARY);
        force_watchdog_reset();
        break;
    case APP_EVENT_RESET:  // a reset scheduled by schedule_reset
        force_watchdog_reset();
        break;
    default:  // the services' events (the time of day's second)
        if (app.services != nullptr) app.services->event(TIMER_EVENT, event);
        break;
    }
}

// The settings in force are the confirmed ones: the services that wait for them may start.
void settings_in_force() {
    if (app.services != nullptr) app.services->settings_in_force();
}

}  // namespace

uint16_t app_parameters_size() { return APP_SIZE; }
uint8_t app_parameters_version() { return APP_VERSION; }

void app_parameters_defaults(uint8_t* out) {
    mem_fill(out, 0, APP_SIZE);
    out[app_field::version] = APP_VERSION;
    put_le16(out + app_field::spare_value, 120);
    put_le16(out + app_field::serial_options, 0x2020);
    put_le16(out + app_field::service_port, 23);
    out[app_field::app_flags] = DEFAULT_APP_FLAGS;
    out[app_field::serial_selection] = 7;
    // allowed_client 0.0.0.0 admits every client.
    out[app_field::limit_h] = 80;
    out[app_field::limit_l] = 20;
    out[app_field::user_port_direction] = USER_PORT_DEFAULT;
    out[app_field::user_port_outputs] = USER_PORT_DEFAULT;
    put_le16(out + app_field::led_states, 0);
    for (const TextDefault& field : kTextDefaults) {
        if (field.offset + field.size > APP_SIZE) continue;  // a block that ends before the SMTP fields
        const uint16_t length = str_length(field.text);
        mem_copy(out + field.offset, field.text, length < field.size ? length : field.size);
    }
}

uint16_t load_parameters(bool keep_dhcp_addresses) {
    ensure_copies();
    const NetworkParameters remembered = network_parameters;

    uint8_t net[NETWORK_PARAMETERS_SIZE];
    const int block = par_read_current(PAR_NETWORK, net, NETWORK_PARAMETERS_SIZE);
    const uint16_t result = block > 0 ? USED_TEMPORARY : 0;
    if (block >= 0) {
        network_parameters = network_parameters_from_bytes(net);
        if (par_read(static_cast<uint16_t>(result | PAR_APP), app.live, APP_SIZE) != 0)
            app_parameters_defaults(app.live);
    } else {
        network_parameters = network_parameters_defaults();
        app_parameters_defaults(app.live);
    }

    network_parameters_to_bytes(network_parameters, app.work + WORK_NETWORK);

    // Keep the addresses DHCP gave; the working copy keeps the configured ones.
    if (keep_dhcp_addresses && (app.live[app_field::app_flags] & APP_FLAG_DHCP) != 0) {
        mem_copy(network_parameters.ip_address, remembered.ip_address, 4);
        mem_copy(network_parameters.subnet_mask, remembered.subnet_mask, 4);
        mem_copy(network_parameters.default_gateway, remembered.default_gateway, 4);
    }

    network_address_changed();  // the address text shows the address in use

    mem_copy(app.net_loaded, app.work + WORK_NETWORK, NETWORK_PARAMETERS_SIZE);
    mem_copy(app.work + WORK_APP, app.live, APP_SIZE);
    if (app.work[WORK_APP + app_field::version] != APP_VERSION) app_parameters_defaults(app.work + WORK_APP);
    follow_live_block();
    return result;
}

int save_parameters(int mode) {
    ensure_copies();
    const uint8_t* work_app = app.work + WORK_APP;
    if (mode == 2) {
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
    if (mode != 1) {
        par_action(PAR_VALIDATE_TEMPORARY);
        mem_copy(app.live, work_app, APP_SIZE);
        follow_live_block();
    }
    return 0;
}

void app_register_services(const AppServices* services) { app.services = services; }

void schedule_reset() { task_timer_start('a', APP_RESET_DELAY_TICKS, APP_EVENT_RESET); }

void confirm_settings() {
    par_action(PAR_VALIDATE_TEMPORARY);
    app.state = APP_NORMAL;
    task_timer_stop('a');
    settings_in_force();
}

bool app_request_test_mail(const char* recipient) {
    return app.services != nullptr && app.services->test_mail(recipient);
}

bool in_trial() { return app.state == APP_TRIAL; }

void restore_outputs() {
    ensure_copies();
    uint8_t* work_app = app.work + WORK_APP;
    const uint8_t direction = work_app[app_field::user_port_direction];
    work_app[app_field::user_port_outputs] &= direction;

    SimulatedChip& c = chip();
    // The user port: clock on, out of reset, output levels; pins 0-3 outputs or inputs as set,
    // all four digital.
    enable_port(board::kUserPort);
    GpioPort& user = c.gpio[board::kUserPort];
    user.GPIODATA = work_app[app_field::user_port_outputs];
    user.GPIODIR = (user.GPIODIR & ~USER_PINS) | (direction & USER_PINS);
    user.GPIODEN |= USER_PINS;

    // The 16 LED pins: port A bits 0-7 and port D bits 0-7 of led_states, all outputs.
    const uint16_t leds = get_le16(work_app + app_field::led_states);
    struct LedPort {
        int port;
        uint8_t levels;
    };
    const LedPort led_ports[] = {{board::kPortA, static_cast<uint8_t>(leds)},
                                 {board::kPortD, static_cast<uint8_t>(leds >> 8)}};
    for (const LedPort& led : led_ports) {
        enable_port(led.port);
        GpioPort& port = c.gpio[led.port];
        port.GPIODATA = led.levels;
        port.GPIODIR = 0xFF;
        port.GPIODEN = 0xFF;
    }
}

uint16_t app_debug_write(const void* text, uint16_t length) {
    (void)text;
    (void)length;
    return 0;  // the debug output is discarded
}

void app_hardware_hook() {}

bool app_credentials(const uint8_t** user, const uint8_t** password) {
    if (app.live == nullptr) return false;
    *user = app.live + app_field::user_name;
    *password = app.live + app_field::password;
    return true;
}

void app_task(TaskDescriptor& self) {
    if (app.state == APP_NOT_STARTED) {
        // 1.-2. The copies, the parameters, and whether new settings are on trial.
        ensure_copies();
        if (load_parameters(false) == USED_TEMPORARY) {
            task_timer_start('a', APP_TRIAL_TICKS, APP_EVENT_TRIAL_EXPIRED);
            app.state = APP_TRIAL;
        } else {
            app.state = APP_NORMAL;
            settings_in_force();
        }
        // 3.-4. Outputs, then one run of the maintenance task.
        restore_outputs();
        task_set_state('m', TASK_READY);
        // 5.-9. The network services, on a board that has them.
        if (app.services != nullptr) app.services->start(app.work + WORK_APP, app.live);
    }

    TaskEvent event{};
    while (next_event(self, event)) {
        if (event.source == TIMER_EVENT)
            handle_timer_event(event.code);
        else if (event.source == INTERRUPT_EVENT && app.services != nullptr)
            app.services->event(INTERRUPT_EVENT, event.code);
    }
}

uint8_t* app_live() { return app.live; }
uint8_t* app_work() { return app.work; }
const uint8_t* app_net_loaded() { return app.live != nullptr ? app.net_loaded : nullptr; }
uint8_t app_state() { return app.state; }
