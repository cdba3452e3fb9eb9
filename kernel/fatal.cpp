// Fatal firmware conditions: one line on stderr, the flash written to its host file, then the
// process ends at once (no destructors, no atexit handlers: the firmware has stopped).
#include "kernel/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "chip/flash.h"

void fatal_firmware_error(const char* cause) {
    std::fprintf(stderr, "kestrel: fatal firmware error: %s\n", cause != nullptr ? cause : "(no cause)");
    std::fflush(stderr);
    flash_save();
    std::_Exit(FATAL_EXIT_STATUS);
}
