# Many idle devices in one process on one thread (firmware/embedded_device.h): the cost of one
# device's tick at 10, 100 and 1,000 devices, and the memory an idle device takes.
add_executable(bench_fleet ${CMAKE_CURRENT_LIST_DIR}/fleet_bench.cpp)
target_include_directories(bench_fleet PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_fleet PRIVATE kestrel_fw_lm3s6965 benchmark::benchmark)
