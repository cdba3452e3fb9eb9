// The tests every host backend passes, as one suite parameterised over backend rows: the
// device answers through the backend, frames up to 1536 bytes reach it and longer ones do not,
// a stop ends the read thread while the simulation lock is held, busy-polling takes each frame
// once, and both activity counts light. A row brings its link (a veth pair, a TAP, a socket
// pair) and the peer's port on it; the fixture attaches the row's backend as main does, starts
// the firmware on it and ticks once (the driver opens it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "frontend/host/host_backend.h"
#include "frontend/run/front_end_loop.h"
#include "tests/support/frames.h"

// A row's link, made before the start: the choice that attaches the backend to it, and the
// peer's side, where the tests send frames to the device and see what it sends.
class BackendLink {
  public:
    virtual ~BackendLink() = default;
    // Empty when the link is there; otherwise why not (skip: the machine cannot make it).
    virtual std::string skip_reason() const { return {}; }
    virtual std::string error() const = 0;
    virtual HostChoice choice() const = 0;
    // Once the backend reads: waits until frames pass (a TAP's carrier); false if they never do.
    virtual bool wait_until_up() { return true; }
    virtual bool send(const test::Bytes& frame) = 0;
    virtual test::Bytes receive(const std::function<bool(const test::Bytes&)>& wanted, std::chrono::milliseconds limit) = 0;
};

struct BackendRow {
    const char* name;
    std::unique_ptr<BackendLink> (*make)();
};

inline void PrintTo(const BackendRow& row, std::ostream* out) { *out << row.name; }

// Writes the test device's identity (its MAC and 192.168.0.3) into the flash file; the flash
// tool's output on failure, else empty.
std::string backend_suite_write_identity();

class BackendOnLink : public ::testing::TestWithParam<BackendRow> {
  protected:
    void SetUp() override;
    void TearDown() override;

    static const HostBackendInfo& backend() { return host_backend(); }
    static uint32_t receive_errors();
    // Sends an ARP request for the device and waits for its reply: every frame sent before it
    // has been through the simulation when the reply comes.
    bool device_answers_arp();
    // A frame of n bytes to the device, of a type no protocol of it handles.
    static test::Bytes frame_of(std::size_t n);

    std::unique_ptr<BackendLink> link_;
    FrontEndLoop loop_;
    bool started_ = false;
};

#define KESTREL_INSTANTIATE_BACKEND_ROWS(prefix, rows)                    \
    INSTANTIATE_TEST_SUITE_P(prefix, BackendOnLink, ::testing::ValuesIn(rows), \
                             [](const auto& info) { return std::string(info.param.name); })
