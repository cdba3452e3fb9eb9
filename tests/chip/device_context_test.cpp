// The device context: each device has its own copy of every record, in its first state; the
// current device is the calling thread's own; records are destroyed with their device.
#include "chip/device_context.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>

#include "chip/chip.h"

namespace {

struct Counter {
    int value;
    std::string name;  // not trivial: constructed and destroyed in place
};
const Counter FIRST_COUNTER{7, "first"};
const DeviceRecord<Counter> counter_record{FIRST_COUNTER};
#define counter (*counter_record)

// Counts the destructions of a record, to see that a device's records go with it.
int destroyed = 0;
struct Watched {
    int value = 0;
    ~Watched() { ++destroyed; }
};
const DeviceRecord<Watched> watched_record;
#define watched (*watched_record)

TEST(DeviceContext, EachDeviceStartsFromTheFirstStateAndKeepsItsOwnRecords) {
    DeviceContext* a = device_context_create();
    DeviceContext* b = device_context_create();
    {
        DeviceContextScope in_a(a);
        EXPECT_EQ(counter.value, 7);
        EXPECT_EQ(counter.name, "first");
        counter.value = 1;
        counter.name = "a";
        chip().flash[0] = 0x11;
        {
            DeviceContextScope in_b(b);
            EXPECT_EQ(counter.value, 7) << "a's change is not b's";
            counter.value = 2;
            chip().flash[0] = 0x22;
        }
        EXPECT_EQ(counter.value, 1) << "the scope gave a back";
        EXPECT_EQ(counter.name, "a");
        EXPECT_EQ(chip().flash[0], 0x11);
    }
    EXPECT_EQ(current_device_context(), current_device_context()) << "the default device stays the same";
    EXPECT_NE(current_device_context(), a);
    EXPECT_EQ(counter.value, 7) << "the default device is a device of its own";
    const int before = destroyed;
    device_context_destroy(a);
    EXPECT_EQ(destroyed, before + 1);
    device_context_destroy(b);
    EXPECT_EQ(destroyed, before + 2);
}

TEST(DeviceContext, TwoThreadsRunTwoDevicesAtOnce) {
    DeviceContext* devices[2] = {device_context_create(), device_context_create()};
    std::barrier both(2);
    int seen[2] = {};
    auto run = [&](int i) {
        DeviceContextScope scope(devices[i]);
        both.arrive_and_wait();
        for (int step = 0; step < 10000; ++step) ++watched.value;
        watched.value += i;
        both.arrive_and_wait();  // the other thread has written its own all along
        seen[i] = watched.value;
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    EXPECT_EQ(seen[0], 10000);
    EXPECT_EQ(seen[1], 10001);
    EXPECT_EQ(watched.value, 0) << "this thread's device (the default) was not touched";
    device_context_destroy(devices[0]);
    device_context_destroy(devices[1]);
}

}  // namespace
