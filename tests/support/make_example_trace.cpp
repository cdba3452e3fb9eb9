// Writes the example trace kept in the tree (examples/ping.pcap): an ARP request and, one
// second later, an echo request to the device of a fresh flash, as a classic capture file.
// With a count, the echo request is repeated that many times, one second apart (the replay
// benchmark's hour of traffic).
//     kestrel_example_trace examples/ping.pcap
//     kestrel_example_trace hour.pcap 3600
#include <cstdio>
#include <cstdlib>

#include "tests/support/trace_files.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FILE [ECHO-REQUESTS]\n", argc > 0 ? argv[0] : "kestrel_example_trace");
        return 64;
    }
    std::vector<test::TraceRecord> records = test::example_trace_records();
    if (argc == 3) {
        const long count = std::strtol(argv[2], nullptr, 10);
        if (count < 1 || count > 1000000) {
            std::fprintf(stderr, "%s: the count must be 1 to 1000000\n", argv[0]);
            return 64;
        }
        const test::TraceRecord echo = records.back();
        for (long i = 1; i < count; ++i) {
            test::TraceRecord next = echo;
            next.seconds += static_cast<uint32_t>(i);
            records.push_back(next);
        }
    }
    test::write_file(argv[1], test::trace_bytes(records));
    return 0;
}
