// Task table and cooperative scheduler (contract in scheduler.h).
#include "kernel/scheduler.h"

#include "kernel/heap.h"
#include "kernel/helpers.h"
#include "kernel/queues.h"
#include "kernel/sim_entry.h"
#include "kernel/timers.h"
#include "chip/device_context.h"

const DeviceRecord<const StartConfiguration*> pending_restart_record;

namespace {

struct SchedulerRecord {
    // Heap array in scheduling order, ended by a descriptor whose name is null; null before
    // the first start and when the node string has no entry for this node.
    TaskDescriptor* tasks;
};
const DeviceRecord<SchedulerRecord> scheduler_record;
#define scheduler (*scheduler_record)

// This node's entry of the node string: its letters (after the node byte), or null.
const char* node_letters(const char* node_string) {
    if (node_string == nullptr) return nullptr;
    for (const char* entry = node_string; *entry != '\0'; entry += str_length(entry) + 1) {
        if (static_cast<uint8_t>(entry[0]) == node_id) return entry + 1;
    }
    return nullptr;
}

const TaskTableEntry* table_entry(const TaskTableEntry* table, char letter) {
    for (; table != nullptr && table->name != nullptr; ++table) {
        if (table->name[0] == letter) return table;
    }
    return nullptr;
}

// Descriptors with a start delay or a repeat period get a timer, in scheduling order.
void build_timers(uint16_t timed) {
    TaskTimer* timer = heap_alloc_record<TaskTimer>(timed, sizeof(TaskDescriptor*));
    for (TaskDescriptor* task = scheduler.tasks; task->name != nullptr; ++task) {
        uint32_t expiry;
        if (task->start_delay != 0) {
            // A task started on demand has a timer that stays inactive until task_timer_start.
            if (task->start_delay == START_ON_DEMAND) task->start_delay = 0;
            expiry = task->start_delay;
        } else if (task->repeat_period != 0) {
            expiry = task->repeat_period;
        } else {
            continue;
        }
        timer->task = task;
        timer->expiry = expiry;  // tick_count restarts at 0, so expiry k fires on the k-th tick
        timer->event = 0;
        timer->active = expiry != 0 ? 1 : 0;
        ++timer;
    }
    timers_install(timer - timed);
}

}  // namespace

uint16_t start_tasks(const TaskTableEntry* table, const char* node_string, uint8_t extra_driver_slots) {
    timers_reset();
    scheduler.tasks = nullptr;

    uint16_t letters = 0;
    uint16_t queued = 0;
    uint16_t timed = 0;
    if (const char* selection = node_letters(node_string); selection != nullptr) {
        letters = str_length(selection);
        // Room for one descriptor per letter and the terminating name reference.
        scheduler.tasks = heap_alloc_record<TaskDescriptor>(letters, sizeof(const char*));
        TaskDescriptor* next = scheduler.tasks;
        for (uint16_t i = 0; i < letters; ++i) {
            const TaskTableEntry* entry = table_entry(table, selection[i]);
            if (entry == nullptr) continue;  // no such task in this firmware
            next->name = entry->name;
            next->entry = entry->entry;
            next->queue_length = entry->queue_length;
            next->start_delay = entry->start_delay;
            next->repeat_period = entry->repeat_period;
            next->queue_handle = NO_QUEUE_HANDLE;
            next->state = entry->initial_state;
            next->pending_event = 0;
            if (next->queue_length != 0) ++queued;
            if (next->start_delay != 0 || next->repeat_period != 0) ++timed;
            ++next;
        }
        next->name = nullptr;
        if (timed > 0) build_timers(timed);
    }

    driver_table_create(static_cast<uint8_t>(queued + extra_driver_slots));
    for (TaskDescriptor* task = scheduler.tasks; task != nullptr && task->name != nullptr; ++task) {
        if (task->queue_length == 0) continue;
        uint8_t handle = open_interface(INTERFACE_TASK_QUEUE, task);
        task->queue_handle = handle != 0 ? handle : NO_QUEUE_HANDLE;
    }

    random_seed_init();
    set_tick_count(0);
    start_system_tick();
    pending_restart = nullptr;
    return letters;
}

const StartConfiguration* scheduler_pass() {
    for (TaskDescriptor* task = scheduler.tasks; task != nullptr && task->name != nullptr; ++task) {
        if ((task->state & (TASK_POLLING | TASK_READY)) == 0) continue;
        interrupt_lock();
        // A polling task without a period stays polling; every other task is put back to
        // sleep before it runs, and receives its timer event first.
        if (task->repeat_period != 0 || (task->state & TASK_POLLING) == 0) {
            if (task->pending_event != 0) {
                const uint8_t message[MESSAGE_HEADER_SIZE] = {0, 0, static_cast<uint8_t>(task->name[0]), TIMER_EVENT,
                                                              task->pending_event};
                queue_deliver(task->queue_handle, message, MESSAGE_HEADER_SIZE);  // lost without a queue or room
                task->pending_event = 0;
            }
            if ((task->state & TASK_STOPPED) == 0) task->state = TASK_SLEEPING;
        }
        interrupt_unlock();
        task->entry(*task);
    }
    return pending_restart;
}

void task_set_state(char letter, uint8_t state) {
    if (TaskDescriptor* task = find_task(letter); task != nullptr) task->state = state;
}

TaskDescriptor* find_task(char letter) {
    for (TaskDescriptor* task = scheduler.tasks; task != nullptr && task->name != nullptr; ++task) {
        if (task->name[0] == letter) return task;
    }
    return nullptr;
}

TaskDescriptor* task_list() { return scheduler.tasks; }
