# Front end: the toolkit-free display core (unit, on a 7-port and on the 8-port board), the loop
# pass against the firmware in-process, and one headless run of each built program (device).
kestrel_test(frontend_display_core_lm3s6965 lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/display_core_test.cpp)
kestrel_test(frontend_display_core_lm3s1968 lm3s1968 unit ${CMAKE_CURRENT_LIST_DIR}/display_core_test.cpp)

# The run policy of both front ends, on a clock and requests of the test's own.
kestrel_test(frontend_run_control lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/run_control_test.cpp)
kestrel_test(frontend_user_net lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/user_net_test.cpp)

kestrel_test(frontend_loop_lm3s6965 lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/front_end_loop_test.cpp)
kestrel_test(frontend_loop_lm3s1968 lm3s1968 device ${CMAKE_CURRENT_LIST_DIR}/front_end_loop_test.cpp)

kestrel_test(frontend_programs lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/programs_test.cpp
             ${PROJECT_SOURCE_DIR}/tests/support/trace_files.cpp)
target_compile_definitions(frontend_programs PRIVATE
  KESTREL_EXAMPLE_TRACE="${PROJECT_SOURCE_DIR}/examples/ping.pcap"
  KESTREL_SIMULATOR_LM3S6965="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_SIMULATOR_LM3S8962="$<TARGET_FILE:simulator_lm3s8962>"
  KESTREL_SIMULATOR_LM3S1968="$<TARGET_FILE:simulator_lm3s1968>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(frontend_programs simulator_lm3s6965 simulator_lm3s8962 simulator_lm3s1968 kestrel_flash)

# The frame path every received and sent frame takes (device: the firmware answers in-process).
kestrel_test(frontend_frame_path_lm3s6965 lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/frame_path_test.cpp)
kestrel_test(frontend_frame_path_lm3s1968 lm3s1968 device ${CMAKE_CURRENT_LIST_DIR}/frame_path_test.cpp)

# The host link's read thread on a socket pair of the test's own, with the firmware in-process.
kestrel_test(frontend_host_link lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/host_link_test.cpp)
# A backend of the test's own (a socket pair) under the shared backend tests that the capture
# bridge and the TAP run in tests/network.
kestrel_test(frontend_host_backend lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/socket_pair_backend_test.cpp
             ${PROJECT_SOURCE_DIR}/tests/network/backend_suite.cpp ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp)
target_compile_definitions(frontend_host_backend PRIVATE KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(frontend_host_backend kestrel_flash)

# Capture-file playback and the port script, driven as the loop drives them (device: the
# firmware runs in-process and answers); the trace helper writes the capture files.
set(KESTREL_TRACE_FILES ${PROJECT_SOURCE_DIR}/tests/support/trace_files.cpp)  # the trace helper
kestrel_test(frontend_playback lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/playback_test.cpp ${KESTREL_TRACE_FILES})
kestrel_test(frontend_port_script_lm3s6965 lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/port_script_test.cpp ${KESTREL_TRACE_FILES})
kestrel_test(frontend_port_script_lm3s1968 lm3s1968 device ${CMAKE_CURRENT_LIST_DIR}/port_script_test.cpp ${KESTREL_TRACE_FILES})

# The example trace in examples/ is written by this helper (and checked against it below).
add_executable(kestrel_example_trace ${PROJECT_SOURCE_DIR}/tests/support/make_example_trace.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/support/frames.cpp ${KESTREL_TRACE_FILES})
target_include_directories(kestrel_example_trace PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kestrel_example_trace PRIVATE kestrel_fw_lm3s6965)


# The serial console's lines (unit) and UART 0's host side: the hub, --serial's pty and file,
# typing on the pty into the firmware in-process (device).
kestrel_test(frontend_serial_lines lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/serial_lines_test.cpp)
kestrel_test(frontend_serial_port lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/serial_port_test.cpp)
