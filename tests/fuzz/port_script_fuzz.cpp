// Fuzz target: the port simulation script port.sim. The input is the file; the script is
// started and stepped as the loop steps it (its Ethernet events reach the started firmware as
// received frames). A script that waits longer than the steps given here goes on in the next
// inputs until it ends; a new one starts only then.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "frontend/replay/port_script.h"
#include "tests/fuzz/fuzz_device.h"

namespace {
constexpr int kSteps = 400;  // 20 s of script time per input
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    if (!script_running()) {
        std::FILE* file = std::fopen(SCRIPT_HOST_FILE, "wb");
        if (file == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
        std::fclose(file);
        script_step(true);
    }
    for (int i = 0; i < kSteps && script_running(); ++i) {
        script_step(false);
        if (i % 20 == 0) fuzz::tick(1);
    }
    return 0;
}
