// The application task "app" (letter a): orchestrates the device's start; the settings it loads
// are owned by application/settings.h (included here). At its first run it loads the
// parameters from the parameter store, decides whether new network settings are on trial, restores the user outputs, wakes the maintenance task and starts the network services
// that the board's wiring registered (AppServices below: the time client and the servers);
// afterwards it handles its timer events (3: trial not confirmed, 131: scheduled reset; the
// others, such as 30, a second of the time of day, go to the services) and hands interrupt
// events to the services. Runs in the cooperative kernel; the parameter copies are shared with
// the web interface callbacks without locks.
#pragma once

#include <cstdint>

#include "application/settings.h"
#include "kernel/scheduler.h"


// The firmware's version, as the web interface and the start banner show it.
inline constexpr char FIRMWARE_VERSION_TEXT[] = "V1.3.005";

// app_state values.
inline constexpr uint8_t APP_NOT_STARTED = 0;
inline constexpr uint8_t APP_NORMAL = 1;
inline constexpr uint8_t APP_TRIAL = 4;

// Timer events of the task.
inline constexpr uint8_t APP_EVENT_TRIAL_EXPIRED = 3;
inline constexpr uint8_t APP_EVENT_TIME_SECOND = 30;
inline constexpr uint8_t APP_EVENT_RESET = 131;
inline constexpr uint16_t APP_TRIAL_TICKS = 2400;
inline constexpr uint16_t APP_RESET_DELAY_TICKS = 40;


void app_task(TaskDescriptor& self);
void schedule_reset();
// Network boards: the FTP server follows the FTP bit of these application flags: started with a
// 60 s control idle time-out and the option bit (a running server is left as it is, so its
// session goes on), or stopped. The first run, the services form and a reload call it.
inline constexpr uint16_t FTP_CONTROL_IDLE_SECONDS = 60;
void app_follow_ftp_flag(uint8_t flags);
// In a trial: the temporary block becomes the valid one, app_state normal, the trial timer
// stops and the time client starts.
void confirm_settings();
bool in_trial();
// The test e-mail to `recipient` (zero-terminated, at most 40 characters; application/email.h).
// True when it was started; false while an earlier one is still in progress, and on boards
// without the network.
bool app_request_test_mail(const char* recipient);
void restore_outputs();
// Wired by the board: the kernel's debug writer (the device's log, on the serial console:
// whole writes or nothing, never waiting) and the start-up's early hook (the services' login
// source, app_credentials, is in settings.h).
uint16_t app_debug_write(const void* text, uint16_t length);
void app_hardware_hook();

// The network services that the application starts on a board that has them, registered by the
// board's wiring at start-up (application/network_services.h); without them the application
// runs alone. Called from the application task and the web interface callbacks.
struct AppServices {
    // The first run, after the outputs and the maintenance run: the working and the live
    // application blocks (valid until the end).
    void (*start)(const uint8_t* work_app, const uint8_t* live_app);
    // The settings in force are confirmed: at a first run outside a trial, and at confirm_settings.
    void (*settings_in_force)();
    // A timer event the application task does not handle itself, or an interrupt event.
    void (*event)(uint8_t source, uint8_t code);
    // app_request_test_mail.
    bool (*test_mail)(const char* recipient);
    // The live application block has changed (a save or a reload after the first run): the
    // services follow what they take from it (the NetBIOS responder's device name).
    void (*live_changed)(const uint8_t* live_app);
};
void app_register_services(const AppServices* services);

uint8_t app_state();
