// Fuzz target: capture files played back (ethernet.eth, the classic capture format read by the
// plain reader, as the window's menu command plays it). The input is the file; the playback is
// started and stepped as the loop steps it, its frames reaching the started firmware. A
// playback that waits longer than the steps given here goes on in the next inputs until it
// ends; a new one starts only then.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "frontend/replay/playback.h"
#include "tests/fuzz/fuzz_device.h"

namespace {
constexpr int kSteps = 400;  // 20 s of capture time per input
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    if (!playback_running()) {
        std::FILE* file = std::fopen(PLAYBACK_HOST_FILE, "wb");
        if (file == nullptr) std::abort();
        if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
        std::fclose(file);
        playback_step(true);
    }
    for (int i = 0; i < kSteps && playback_running(); ++i) {
        playback_step(false);
        if (i % 20 == 0) fuzz::tick(1);
    }
    return 0;
}
