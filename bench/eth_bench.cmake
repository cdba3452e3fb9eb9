# In-process cost of answering one received frame (ARP request, echo request), next to an idle
# tick of the same device.
add_executable(bench_ethernet ${CMAKE_CURRENT_LIST_DIR}/eth_bench.cpp ${PROJECT_SOURCE_DIR}/tests/support/frames.cpp)
target_include_directories(bench_ethernet PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(bench_ethernet PRIVATE kestrel_frontend_lm3s6965 benchmark::benchmark)
