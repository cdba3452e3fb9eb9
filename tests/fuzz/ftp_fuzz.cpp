// Fuzz target: FTP control commands into the FTP server, through the whole started firmware.
// The input is what a client sends on one control connection to port 21 (USER, PASS, PASV,
// PORT, LIST, STOR, RETR, DELE, SIZE, ...), in the record format of fuzz::run_stream_client
// (tests/fuzz/fuzz_device.h). Data connections the server offers or opens are left unanswered.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_device.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::start_device();
    fuzz::run_stream_client(21, data, size);
    return 0;
}
