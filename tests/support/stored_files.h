// Files of the device's file system as tests store and read them: through the file system's
// own calls, in chunks of 1000 bytes, as the servers do.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filesystem/file_system.h"
#include "tests/support/frames.h"

namespace test {

// The content of the file `name` (empty when there is none).
inline Bytes stored_file(char name) {
    const uint32_t file = fs_file_address(&name);
    Bytes out(fs_file_length(file));
    for (uint32_t done = 0; done < out.size();) {
        const uint16_t n = fs_read(file, done, out.data() + done, 1000);
        if (n == 0) break;
        done += n;
    }
    return out;
}

// Stores `content` as the file `name` of `type`; true when the file system took all of it.
inline bool store_file(char name, const Bytes& content, uint8_t type) {
    const uint32_t file = fs_file_address(&name);
    for (std::size_t done = 0; done < content.size(); done += 1000) {
        const auto n = static_cast<uint16_t>(std::min<std::size_t>(1000, content.size() - done));
        fs_write_chunk(file, content.data() + done, n);
    }
    return fs_close_file(file, &type) == content.size();
}

}  // namespace test
