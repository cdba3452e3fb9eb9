# In-process costs of the firmware, each next to a reference measured in the same run.
add_executable(bench_tick ${CMAKE_CURRENT_LIST_DIR}/tick_bench.cpp)
target_link_libraries(bench_tick PRIVATE kestrel_frontend_lm3s6965 benchmark::benchmark)
