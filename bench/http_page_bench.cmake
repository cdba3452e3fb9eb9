# In-process cost of serving the statistics page with its live values, next to a stored page of
# the same size without markers in the same run.
add_executable(bench_http_page ${CMAKE_CURRENT_LIST_DIR}/http_page_bench.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/device.cpp ${PROJECT_SOURCE_DIR}/tests/support/frames.cpp)
target_include_directories(bench_http_page PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(bench_http_page PRIVATE KESTREL_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
target_link_libraries(bench_http_page PRIVATE kestrel_frontend_lm3s6965 benchmark::benchmark)
