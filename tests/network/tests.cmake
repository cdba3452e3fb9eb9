# Network tests: real peers (ping, arping) and the capture bridge over a veth pair, inside a
# private network namespace each test process makes for itself. They need root; without it
# every one of them is skipped with the reason.
set(KESTREL_NETWORK_LAB ${CMAKE_CURRENT_LIST_DIR}/lab.h ${CMAKE_CURRENT_LIST_DIR}/lab.cpp)

kestrel_test(network_device_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/device_network_test.cpp)
target_compile_definitions(network_device_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(network_device_tests simulator_lm3s6965 kestrel_flash)

kestrel_test(network_capture_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/capture_bridge_network_test.cpp)
target_compile_definitions(network_capture_tests PRIVATE KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(network_capture_tests kestrel_flash)
