// Task timers, the system tick, the interrupt lock and the random generator (contract in
// timers.h).
#include "kernel/timers.h"

#include "chip/chip.h"
#include "kernel/fatal.h"
#include "chip/device_context.h"

namespace {

struct TimingRecord {
    uint32_t tick_count;   // ticks since the kernel start
    TaskTimer* timers;     // heap array built by start_tasks, ended by a null task; null before
    uint32_t lock_depth;   // nesting of interrupt_lock; interrupts are masked while above 0
    uint64_t random_state;  // SplitMix64 state: any value is valid
};
const DeviceRecord<TimingRecord> timing_record;
#define timing (*timing_record)

// The timer of a task, or null.
TaskTimer* timer_of(const TaskDescriptor* task) {
    if (task == nullptr || timing.timers == nullptr) return nullptr;
    for (TaskTimer* timer = timing.timers; timer->task != nullptr; ++timer) {
        if (timer->task == task) return timer;
    }
    return nullptr;
}

}  // namespace

uint32_t tick_count() { return timing.tick_count; }
void set_tick_count(uint32_t value) { timing.tick_count = value; }

void timers_reset() { timing.timers = nullptr; }
void timers_install(TaskTimer* list) { timing.timers = list; }
TaskTimer* timer_list() { return timing.timers; }

void task_timer_start(char letter, uint16_t delay, uint8_t event) {
    if (timing.timers == nullptr) return;
    TaskDescriptor* task = find_task(letter);
    TaskTimer* timer = timer_of(task);
    if (timer == nullptr) return;
    interrupt_lock();
    task->state = static_cast<uint8_t>(task->state & ~TASK_STOPPED);
    timer->event = event;
    if (event == 0) {
        // Periodic wake-up without a message; a delay of 0 switches it off.
        task->repeat_period = delay;
        if (delay == 0) {
            timer->active = 0;
            interrupt_unlock();
            return;
        }
    }
    if (delay == 0) delay = 1;
    timer->expiry = timing.tick_count + delay;
    timer->active = 1;
    interrupt_unlock();
}

void task_timer_stop(char letter) {
    TaskDescriptor* task = find_task(letter);
    TaskTimer* timer = timer_of(task);
    if (timer == nullptr) return;
    interrupt_lock();
    timer->event = 0;
    timer->active = 0;
    task->state = TASK_STOPPED;
    interrupt_unlock();
}

// Runs inside system_tick_handler with the lock held.
void timer_tick() {
    ++timing.tick_count;
    if (timing.timers == nullptr) return;
    for (TaskTimer* timer = timing.timers; timer->task != nullptr; ++timer) {
        if (!timer->active || timer->expiry != timing.tick_count) continue;
        TaskDescriptor* task = timer->task;
        if (task->state != TASK_STOPPED) {
            task->state = TASK_READY;
            task->pending_event = timer->event;  // replaces an event not yet delivered
        }
        if (task->repeat_period != 0)
            timer->expiry += task->repeat_period;
        else
            timer->active = 0;
    }
}

void start_system_tick() {
    if (InterruptHandler* vectors = vector_table(); vectors != nullptr) vectors[VECTOR_SYSTICK] = system_tick_handler;
    CorePeripherals& core = chip().core;
    core.STRELOAD = SYSTEM_TICK_RELOAD;
    core.STCTRL = STCTRL_ENABLE | STCTRL_INTEN | STCTRL_CLK_SRC;
    core.STCURRENT = core.STRELOAD;
}

void system_tick_handler() {
    // Acknowledge: writing PENDSTCLR clears the pending bit and PENDSTCLR itself reads as 0. The
    // model gives register writes no side effects, so the handler stores the value the chip
    // would hold after the write.
    chip().core.INTCTRL &= ~(INTCTRL_PENDSTCLR | INTCTRL_PENDSTSET);
    interrupt_lock();
    timer_tick();
    interrupt_unlock();
}

void interrupt_lock() {
    chip().interrupts_masked = 1;
    ++timing.lock_depth;
}

void interrupt_unlock() {
    if (timing.lock_depth == 0) fatal_firmware_error("unbalanced interrupt_unlock: the interrupt lock is not held");
    if (--timing.lock_depth == 0) chip().interrupts_masked = 0;
}

uint32_t interrupt_lock_depth() { return timing.lock_depth; }

void random_seed_init() {
    const uint64_t* location = random_seed_location();
    const uint64_t seed = location != nullptr ? *location : 0;
    timing.random_state = seed != 0 ? seed : RANDOM_DEFAULT_SEED;
}

namespace {
uint64_t random_step() {
    uint64_t z = (timing.random_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
}  // namespace

void random_mix(const uint8_t* bytes, uint16_t length) {
    // FNV-1a over the bytes, then one step so that nearby inputs land far apart.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint16_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    timing.random_state ^= hash;
    timing.random_state = random_step();
}

uint32_t random_next32() { return static_cast<uint32_t>(random_step() >> 32); }

uint16_t random_next() { return static_cast<uint16_t>(random_next32() >> 17); }
