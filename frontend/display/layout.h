// Fixed window coordinates of the board display (pixels of the 500 x 580 window).
#pragma once

namespace layout {
inline constexpr int WINDOW_WIDTH = 500;
inline constexpr int WINDOW_HEIGHT = 580;
inline constexpr int TEXT_LEFT = 30;          // string 106, address text, title
inline constexpr int LINE_STEP = 18;
inline constexpr int PICTURE_TOP = 60;
inline constexpr int PORT_LINE_LEFT = 187;
inline constexpr int PORT_AREA_TOP = 295;
inline constexpr int PORT_LINE_HEIGHT = 20;
inline constexpr int PIN_AREA_BOTTOM_7_PORTS = 435;
inline constexpr int PIN_AREA_BOTTOM_8_PORTS = 455;
inline constexpr int DESCRIPTION_LEFT = 15;
inline constexpr int DESCRIPTION_LENGTH = 99;
struct Rect { int left, top, right, bottom; };
inline constexpr Rect ACTIVITY_AREA{228, 205, 275, 260};
inline constexpr Rect RX_SQUARE{230, 232, 240, 240};
inline constexpr Rect TX_SQUARE{262, 232, 272, 240};
}  // namespace layout
