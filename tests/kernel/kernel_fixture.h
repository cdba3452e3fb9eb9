// Shared by the kernel unit tests: the board's own task table and node string with every body
// replaced by a recorder, started directly (heap_init, start_tasks) without SIM_START. Ticks
// are delivered by calling the system tick handler, as the chip model does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/heap.h"
#include "kernel/queues.h"
#include "kernel/scheduler.h"
#include "kernel/timers.h"

namespace kernel_test {

// Letters of the task bodies in the order they ran.
inline std::string trace;

inline void record(TaskDescriptor& self) { trace += self.name[0]; }

class KernelFixture : public ::testing::Test {
  protected:
    void SetUp() override { start(firmware_node_string); }

    void start(const char* node_string, uint8_t extra_slots = KESTREL_HAS_ETHERNET ? 1 : 0) {
        table_.clear();
        for (const TaskTableEntry* e = firmware_task_table; e->name != nullptr; ++e) {
            table_.push_back(*e);
            table_.back().entry = record;
        }
        table_.push_back({nullptr, nullptr, 0, 0, 0, 0});
        heap_init(default_heap_table, heap_static_area());
        letters_ = start_tasks(table_.data(), node_string, extra_slots);
        trace.clear();
    }

    // One system tick, then `passes` scheduler passes; returns the letters that ran.
    std::string tick(int passes = 1) {
        trace.clear();
        system_tick_handler();
        for (int i = 0; i < passes; ++i) scheduler_pass();
        return trace;
    }

    std::string pass() {
        trace.clear();
        scheduler_pass();
        return trace;
    }

    // Reads a task's queue until it is empty.
    static std::vector<uint8_t> drain(char letter) {
        std::vector<uint8_t> bytes;
        uint8_t buffer[16];
        const TaskDescriptor* task = find_task(letter);
        while (uint16_t n = drv_read(task->queue_handle, buffer, sizeof buffer)) bytes.insert(bytes.end(), buffer, buffer + n);
        return bytes;
    }

    std::vector<TaskTableEntry> table_;
    uint16_t letters_ = 0;
};

}  // namespace kernel_test
