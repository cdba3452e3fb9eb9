// The window's resources: strings, the menu with its command numbers and the dialogs' texts.
// Plain data; the window builds its menus and dialogs by walking these tables.
#pragma once

#include <array>
#include <cstdint>

namespace res {

inline constexpr const char* CAPTION_BASE = "Kestrel Environment";  // string 103
inline constexpr const char* CAPTION_SEPARATOR = " - ";
inline constexpr const char* RUNNING_TEXT =                          // string 106
    "Kestrel Ethernet Simulator with embedded TCP/IP stack running....";
inline constexpr const char* CLASS_NAME = "Kestrel Simulator";       // string 109

// Command numbers of the menu and the window.
inline constexpr int CMD_EXIT = 105;
inline constexpr int CMD_INFO = 104;
inline constexpr int CMD_UART0_HELLO = 32772;
inline constexpr int CMD_UART1_HELLO = 32802;
inline constexpr int CMD_UART2_HELLO = 32803;
inline constexpr int CMD_PLAYBACK = 32800;
inline constexpr int CMD_SELECT_NIC = 32801;
inline constexpr int CMD_USB_ENUMERATION = 32804;
inline constexpr int CMD_PORT_SCRIPT = 32805;  // no menu item: a key and --port-script
inline constexpr int CMD_RECORD_TRAFFIC = 32806;  // starts or stops the capture-file recording
inline constexpr int CMD_NETWORK_STATUS = 32807;  // shows or hides the network status view
inline constexpr int CMD_SERIAL_CONSOLE = 32808;  // shows or hides the serial console view

// The simulation entry's USB enumeration operation; these builds ignore it.
inline constexpr uint32_t SIM_USB_ENUMERATION = 80;

struct MenuItem {
    const char* menu;
    const char* item;
    int command;
};

// Menu 109, in its order; consecutive items of one menu form that menu. The recording item is a
// check item: checked while the device's traffic is written to the capture file; so is the
// network status item, checked while its view is shown, and the serial console item.
inline constexpr std::array<MenuItem, 11> MENU = {{
    {"&File", "&Exit", CMD_EXIT},
    {"&UARTs", "Simulate a receive message on UART&0", CMD_UART0_HELLO},
    {"&UARTs", "Simulate a receive message on UART&1", CMD_UART1_HELLO},
    {"&UARTs", "Simulate a receive message on UART&2", CMD_UART2_HELLO},
    {"&UARTs", "&Serial console", CMD_SERIAL_CONSOLE},
    {"&Ethereal", "&Load Ethereal file to play back", CMD_PLAYBACK},
    {"&Ethereal", "&Record traffic to a capture file", CMD_RECORD_TRAFFIC},
    {"&LAN", "Select working NIC", CMD_SELECT_NIC},
    {"&LAN", "&Network status", CMD_NETWORK_STATUS},
    {"USB", "Enumeration", CMD_USB_ENUMERATION},
    {"&Help", "&Info...", CMD_INFO},
}};

// The key that gives command 32805 (start the port simulation script port.sim).
inline constexpr const char* PORT_SCRIPT_KEY = "Ctrl+P";

inline constexpr const char* RECORD_ERROR_CAPTION = "Recording";

// The network status view (a check item of the LAN menu shows it).
inline constexpr const char* NETWORK_STATUS_CAPTION = "Network status";
inline constexpr int NETWORK_STATUS_WIDTH = 720;
inline constexpr int NETWORK_STATUS_HEIGHT = 520;

// The serial console view: UART 0's last lines (a check item of the UARTs menu shows it).
inline constexpr const char* SERIAL_CONSOLE_CAPTION = "Serial console (UART 0)";
inline constexpr int SERIAL_CONSOLE_WIDTH = 640;
inline constexpr int SERIAL_CONSOLE_HEIGHT = 320;

inline constexpr const char* VERSION_TEXT = "Kestrel Environment V1.3";
inline constexpr const char* THANKS_TEXT = "Thank you for using the Kestrel environment.";

// Dialog 103.
inline constexpr const char* INFO_CAPTION = "Info";
inline constexpr const char* INFO_HELP_TEXT =
    "The simulator runs the Kestrel firmware on a model of the evaluation board. The port lines "
    "show every pin from bit 7 to bit 0: ^ and v are inputs (high, low), 1 and 0 outputs, P and p "
    "pins driven by a peripheral, - pins the board does not have. Click an input pin to toggle "
    "it; the line at the bottom describes the pin under the mouse. The UARTs menu simulates a "
    "received message and shows the serial console (UART 0), Ethereal plays back ethernet.eth, LAN selects the network adapter, and "
    "Ctrl+P starts the port simulation script port.sim.";

// Dialog 104.
inline constexpr const char* ADAPTER_CAPTION = "Info";
inline constexpr const char* ADAPTER_PROMPT = "Please select one of the following NICs for use with the simulator";
inline constexpr const char* ADAPTER_NOTE =
    "When selecting a NIC for the first time it will immediately be activated. Changes are otherwise valid the "
    "next time the simualtion is started (terminate the simulation normally to save the setting)";
inline constexpr const char* NO_ADAPTER_ITEM = "No Device used for simulation";

// Dialogs 143 and 144 (their texts: reset_dialog_text in frontend/front_end_loop.h).
inline constexpr const char* RESET_CAPTION = "RESET";
inline constexpr const char* WATCHDOG_RESET_CAPTION = "WATCHDOG RESET";

}  // namespace res
