// Fatal firmware conditions (heap exhausted, unbalanced interrupt unlock). The report is one
// line on stderr naming the cause; the simulated flash is written to its host file, since a
// real chip keeps its flash whatever the firmware does, and the process ends with
// FATAL_EXIT_STATUS.
#pragma once

inline constexpr int FATAL_EXIT_STATUS = 3;

[[noreturn]] void fatal_firmware_error(const char* cause);
