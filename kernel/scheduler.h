// Task table and cooperative scheduler.
//
// start_tasks runs once per kernel start from the simulation entry (after heap_init);
// scheduler_pass runs from the entry's pass loops. Task bodies run to completion on the
// entry's thread. Descriptors, timers, the driver table and queues come from the heap and live
// until the program ends.
#pragma once

#include <cstdint>

struct TaskDescriptor;
using TaskEntry = void (*)(TaskDescriptor& self);

// Task states (bits of TaskDescriptor::state).
inline constexpr uint8_t TASK_SLEEPING = 0;
inline constexpr uint8_t TASK_POLLING = 1;
inline constexpr uint8_t TASK_STOPPED = 2;
inline constexpr uint8_t TASK_READY = 4;

inline constexpr uint16_t START_ON_DEMAND = 0xFFFF;
inline constexpr uint8_t NO_QUEUE_HANDLE = 0xFF;

// This node's number in the node string.
inline constexpr uint8_t node_id = 1;

// One constant entry per task the firmware contains; the table ends with a null name.
struct TaskTableEntry {
    const char* name;  // first character: the task's letter
    TaskEntry entry;
    uint16_t queue_length;  // bytes of input queue, 0 = none
    uint16_t start_delay;   // ticks to the first wake-up, 0 = none, START_ON_DEMAND
    uint16_t repeat_period; // ticks between periodic wake-ups, 0 = none
    uint8_t initial_state;
};

// Run-time descriptor, one per selected task, in scheduling order; the array ends with a
// descriptor whose name is null.
struct TaskDescriptor {
    const char* name;
    TaskEntry entry;
    uint16_t queue_length;
    uint16_t start_delay;    // START_ON_DEMAND is replaced by 0 at start
    uint16_t repeat_period;  // changed by task_timer_start with event 0
    uint8_t queue_handle;    // NO_QUEUE_HANDLE when the task has no input queue
    uint8_t state;
    uint8_t pending_event;   // timer event waiting to be delivered, 0 = none
};

struct StartConfiguration;

// Builds descriptors, timers, the driver table and the input queues; returns the number of
// letters in this node's entry of the node string.
uint16_t start_tasks(const TaskTableEntry* table, const char* node_string, uint8_t extra_driver_slots);

// One pass over the descriptors: runs every ready or polling task once. Returns
// pending_restart (normally null).
const StartConfiguration* scheduler_pass();

// Sets the state of the first task with that letter; nothing when none has it.
void task_set_state(char letter, uint8_t state);

// The first descriptor whose name starts with the letter, or null.
TaskDescriptor* find_task(char letter);

// The descriptor list built by the last start_tasks (null before), ended by a null name.
TaskDescriptor* task_list();

// The board's task table and node string (firmware/*_tasks.cpp).
extern const TaskTableEntry firmware_task_table[];
extern const char firmware_node_string[];
