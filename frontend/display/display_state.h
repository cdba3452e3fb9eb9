// The board display's state (toolkit-free): address text, board title, the last reported
// values of every port, the hovered and clicked pin. Owned by the front end's thread; the
// window (or the headless printer) draws from it and never decides simulation behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "boards/board.h"

struct PortView {
    uint32_t states = 0;
    uint32_t outputs = 0;
    uint32_t peripherals = 0;
};

inline constexpr int DISPLAY_TEXT_SIZE = 100;
inline constexpr const char* INITIAL_ADDRESS_TEXT = "IP x.x.x.x : yy-yy-yy-yy-yy-yy";

struct DisplayState {
    char address_text[DISPLAY_TEXT_SIZE] = {};  // always NUL-terminated, starts with "IP "
    char board_title[DISPLAY_TEXT_SIZE] = {};
    std::array<PortView, board::kPortCount> ports{};
    int hovered_port = -1, hovered_column = -1;
    int drawn_port = -1, drawn_column = -1;     // the pin last drawn in the description
    int clicked_port = -1, clicked_column = -1;
    DisplayState();
};

// Stores one port's report; true when a value changed (the view repaints the port area).
bool store_port_report(DisplayState& display, uint32_t states, uint32_t outputs, uint32_t peripherals, int port);
// Replaces everything after "IP " with the payload (a text and its zero byte), cut to fit.
void set_address_text(DisplayState& display, const uint8_t* payload, uint8_t length);
// The pin character of one bit: '-', 'P', 'p', '1', '0', '^', 'v'.
char pin_character(const PortView& port, uint8_t absent_mask, int bit);
// "PORT F  ----^^10": 16 characters, bit 7 first.
std::string port_line(const DisplayState& display, int port);

inline constexpr int HIT_CLICK = 0;
inline constexpr int HIT_INSIDE = 1;
inline constexpr int HIT_HOVER = 2;
// 2 for a click on a pin, 1 for HIT_INSIDE inside the pin area, else 0. Updates the hovered
// pin (-1 when outside) and, for a click, the clicked pin. char_width: the fixed font's average
// character width.
int hit_test_pin(DisplayState& display, int x, int y, int mode, int char_width);
// The 99-character description line: describe_pin of the hovered pin, or blanks.
std::string description_line(const DisplayState& display);
