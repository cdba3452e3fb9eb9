// The application task and its parameters. See app_task.h.
#include "application/app_task.h"

#include "application/console.h"
#include "boards/board.h"
#include "chip/chip.h"
#include "chip/registers.h"
#include "drivers/parameters.h"
#include "drivers/serial_driver.h"
#include "drivers/startup.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/timers.h"
#include "chip/device_context.h"


namespace {


// User port pins 0-3 (the only pins whose direction the settings choose).
constexpr uint32_t USER_PINS = 0x0F;

constexpr uint16_t WORK_APP = NETWORK_PARAMETERS_SIZE;  // application block in the working copy
constexpr uint16_t USED_TEMPORARY = PAR_TEMPORARY_REF;  // load_parameters: temporary block used

struct AppState {
    uint8_t state;  // APP_NOT_STARTED, APP_NORMAL or APP_TRIAL
    const AppServices* services;  // registered by the wiring of a board with a network; null: none
};
const DeviceRecord<AppState> app_record;
#define app (*app_record)

void enable_port(int port) {
    SystemControl& sysctl = chip().sysctl;
    sysctl.RCGC2 |= GPIO_PORT_BIT(port);
    sysctl.SRCR2 &= ~GPIO_PORT_BIT(port);
}


// Once the services run, they follow the live block whenever it changes (a saved new device
// name is answered at once, not only after the next start).
void follow_live_block() {
    if (app.state != APP_NOT_STARTED && app.services != nullptr) app.services->live_changed(app_live());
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
    settings_ensure_copies();
    uint8_t* work_app = app_work() + WORK_APP;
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

uint16_t app_debug_write(const void* text, uint16_t length) { return serial_write(text, length); }

void app_hardware_hook() {}

void app_task(TaskDescriptor& self) {
    if (app.state == APP_NOT_STARTED) {
        // 1.-2. The copies, the parameters, and whether new settings are on trial.
        settings_ensure_copies();
        settings_on_live_change(follow_live_block);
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
        if (app.services != nullptr) app.services->start(app_work() + WORK_APP, app_live());
    }

    TaskEvent event{};
    while (next_event(self, event)) {
        if (event.source == TIMER_EVENT)
            handle_timer_event(event.code);
        else if (event.source == INTERRUPT_EVENT && event.code == CONSOLE_LINE_EVENT)
            console_poll();
        else if (event.source == INTERRUPT_EVENT && app.services != nullptr)
            app.services->event(INTERRUPT_EVENT, event.code);
    }
}

uint8_t app_state() { return app.state; }
