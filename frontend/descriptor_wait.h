// The wait of a host backend's read thread (the capture bridge's and the TAP's): poll on the
// frame source's descriptor and the thread's stop event, with an optional bounded busy-poll.
//
// Without busy-polling (the default) a wait is one blocking poll: an idle simulator uses no
// CPU, and each frame costs the wake-up of a sleeping thread (on a virtual machine whose idle
// CPUs halt, tens to hundreds of microseconds). With --busy-poll USEC, after each wait that
// found a descriptor ready (a frame, usually) the next wait first polls with a zero timeout for
// up to USEC microseconds before it blocks: a frame that follows within that time (the next
// segment of a transfer, the next ping) is taken without a wake-up, at the price of one core
// busy while frames flow. Nothing spins while the link is idle. The zero-timeout polls are
// spaced a couple of microseconds apart: a poll of a packet socket (the capture bridge's) takes
// the lock that the kernel's receive path takes for every frame, and back-to-back polls halved
// the bridge's HTTP throughput.
//
// Threads: descriptor_wait_set_busy_poll is called by main before any backend starts; each read
// thread owns its DescriptorWait and calls descriptor_wait from its loop only.
#pragma once

#include <poll.h>

#include <chrono>

// The busy-poll time of every wait from now on; 0 (the default) turns it off.
void descriptor_wait_set_busy_poll(std::chrono::microseconds time);
std::chrono::microseconds descriptor_wait_busy_poll();

// One read thread's wait state.
struct DescriptorWait {
    bool after_ready = false;  // the last wait found a descriptor ready
};

// Waits until one of `waits` is ready (or poll fails): poll's result, with revents set as poll
// sets them. EINTR is returned as poll returns it.
int descriptor_wait(DescriptorWait& state, pollfd* waits, nfds_t count);
