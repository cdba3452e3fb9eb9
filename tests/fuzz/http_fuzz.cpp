// Fuzz target: a TCP byte stream into the HTTP server (requests, credentials, multipart
// uploads), through the whole started firmware. The input is what a client sends on one
// connection to port 80, in the record format of fuzz::run_stream_client (tests/fuzz/fuzz_device.h).
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_device.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    fuzz::run_stream_client(80, data, size);
    return 0;
}
