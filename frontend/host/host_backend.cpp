// The host backends' table and the backend of this run (contract in host_backend.h). A new
// backend with a command-line option is one more row here.
#include "frontend/host/host_backend.h"

#include <iterator>

namespace {

const HostBackendInfo* const kRows[] = {
    &CAPTURE_HOST_BACKEND,  // the default: NIC.ini's adapter, or --interface NAME
    &TAP_HOST_BACKEND,      // --tap NAME
    &USER_NET_HOST_BACKEND, // --user-net [--forward RULE]... [--forward-ftp [ADDR:]PORT]
};

const HostBackendInfo* chosen = nullptr;  // null: the default row

}  // namespace

const HostBackendInfo* host_backend_for_option(const std::string& option) {
    for (const HostBackendInfo* row : kRows)
        if (row->option != nullptr && option == row->option) return row;
    return nullptr;
}

const HostBackendInfo* host_backend_for_setting(const std::string& option) {
    for (const HostBackendInfo* row : kRows)
        for (const char* const* name = row->setting_options; name != nullptr && *name != nullptr; ++name)
            if (option == *name) return row;
    return nullptr;
}

const HostBackendInfo* const* host_backend_rows(int& count) {
    count = static_cast<int>(std::size(kRows));
    return kRows;
}

const HostBackendInfo& host_backend_of(const HostChoice& choice) {
    return choice.backend != nullptr ? *choice.backend : *kRows[0];
}

void host_backend_use(const HostBackendInfo& backend) { chosen = &backend; }

const HostBackendInfo& host_backend() { return chosen != nullptr ? *chosen : *kRows[0]; }
