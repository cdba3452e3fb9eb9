// Writes the example trace kept in the tree (examples/ping.pcap): an ARP request and, one
// second later, an echo request to the device of a fresh flash, as a classic capture file.
//     kestrel_example_trace examples/ping.pcap
#include <cstdio>

#include "tests/support/trace_files.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argc > 0 ? argv[0] : "kestrel_example_trace");
        return 64;
    }
    test::write_file(argv[1], test::trace_bytes(test::example_trace_records()));
    return 0;
}
