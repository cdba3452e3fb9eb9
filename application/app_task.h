// The application task "app" (letter a): owns the device's configuration. At its first run it
// loads the parameters from the parameter store, decides whether new network settings are on
// trial, restores the user outputs, wakes the maintenance task and starts the network services
// that the board's wiring registered (AppServices below: the time client and the servers);
// afterwards it handles its timer events (3: trial not confirmed, 131: scheduled reset; the
// others, such as 30, a second of the time of day, go to the services) and hands interrupt
// events to the services. Runs in the cooperative kernel; the parameter copies are shared with
// the web interface callbacks without locks.
#pragma once

#include <cstdint>

#include "kernel/scheduler.h"
#include "tcpip/network_parameters.h"

inline constexpr uint16_t APP_PARAMETERS_OFFSET = 28;
// The stored application block: the board's kSettingsSize bytes (158 with the SMTP fields, 58 on
// a board whose block ends before them) and its kSettingsVersion.
uint16_t app_parameters_size();
uint8_t app_parameters_version();

// Field offsets in the stored application block (16-bit values little-endian).
namespace app_field {
inline constexpr uint16_t version = 0;
inline constexpr uint16_t spare_value = 2;
inline constexpr uint16_t serial_options = 4;
inline constexpr uint16_t service_port = 6;
inline constexpr uint16_t app_flags = 8;
inline constexpr uint16_t serial_selection = 9;
inline constexpr uint16_t allowed_client = 10;
inline constexpr uint16_t user_name = 14;     // 8 bytes, ended by '&' unless 8 long
inline constexpr uint16_t password = 22;      // 8 bytes, same form
inline constexpr uint16_t device_name = 30;   // 21 bytes, zero-terminated
inline constexpr uint16_t limit_h = 51;
inline constexpr uint16_t limit_l = 52;
inline constexpr uint16_t user_port_direction = 53;
inline constexpr uint16_t user_port_outputs = 54;
inline constexpr uint16_t led_states = 56;
inline constexpr uint16_t smtp_user_name = 58; // 23
inline constexpr uint16_t smtp_password = 81;  // 11
inline constexpr uint16_t mail_address = 92;   // 31
inline constexpr uint16_t smtp_server = 123;   // 35
}  // namespace app_field

// app_flags bits.
inline constexpr uint8_t APP_FLAG_SMTP_LOGIN = 0x01;
inline constexpr uint8_t APP_FLAG_DHCP = 0x02;
inline constexpr uint8_t APP_FLAG_FTP = 0x04;
inline constexpr uint8_t APP_FLAG_HTTP = 0x08;
inline constexpr uint8_t APP_FLAG_HTTP_AUTH = 0x20;
inline constexpr uint8_t APP_FLAG_FTP_OPTION = 0x80;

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

// The defaults of the stored application block (app_parameters_size() bytes).
void app_parameters_defaults(uint8_t* out);

void app_task(TaskDescriptor& self);
// 0x8000 when the temporary block was used, else 0.
uint16_t load_parameters(bool keep_dhcp_addresses);
// Modes: 0 save and validate, 1 temporary only, 2 as 0 unless the network settings changed
// (then 1 and nothing saved).
int save_parameters(int mode);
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
// Wired by the board: the kernel's debug writer, the start-up's early hook, and the services'
// login source (the live block's user_name and password; false before the first run has
// loaded the parameters).
uint16_t app_debug_write(const void* text, uint16_t length);
void app_hardware_hook();
bool app_credentials(const uint8_t** user, const uint8_t** password);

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

// Run-time copies (null before the first run): live application block, working copy
// (network block followed by application block), network block as last loaded.
uint8_t* app_live();
uint8_t* app_work();
const uint8_t* app_net_loaded();
uint8_t app_state();
