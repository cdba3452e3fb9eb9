# Network tests: real peers (ping, arping, curl), the capture bridge over a veth pair and the
# TAP backend on a TAP, inside a private network namespace each test process makes for itself. They need root; without it
# every one of them is skipped with the reason.
set(KESTREL_NETWORK_LAB ${CMAKE_CURRENT_LIST_DIR}/lab.h ${CMAKE_CURRENT_LIST_DIR}/lab.cpp)

kestrel_test(network_device_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/device_network_test.cpp)
target_compile_definitions(network_device_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>"
  KESTREL_WEB_DIR="${PROJECT_SOURCE_DIR}/web"
  KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(network_device_tests simulator_lm3s6965 kestrel_flash)

kestrel_test(network_backend_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/backend_suite.h ${CMAKE_CURRENT_LIST_DIR}/backend_suite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_backend_network_test.cpp)
target_compile_definitions(network_backend_tests PRIVATE KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(network_backend_tests kestrel_flash)

# scripts/fleet.sh: a fleet on one bridge, and two fleets joined over VXLAN, in namespaces the
# tests make.
kestrel_test(network_fleet_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/fleet_network_test.cpp)
target_compile_definitions(network_fleet_tests PRIVATE
  KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTREL_BUILD_DIR="${PROJECT_BINARY_DIR}"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(network_fleet_tests simulator_lm3s6965 kestrel_flash)

kestrel_test(network_replay_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/replay_network_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/trace_files.cpp)
target_compile_definitions(network_replay_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(network_replay_tests simulator_lm3s6965 kestrel_flash)

# A lossy link between two adapters (this kernel has no netem), for the loss tests and
# bench/loss_download.sh.
add_executable(kestrel_loss_forwarder ${CMAKE_CURRENT_LIST_DIR}/loss_forwarder.cpp)

# scripts/run.sh in a fresh namespace: the host-only network, the menu and not-found pages.
kestrel_test(network_run_script_tests lm3s6965 network
  ${KESTREL_NETWORK_LAB} ${CMAKE_CURRENT_LIST_DIR}/run_script_network_test.cpp)
target_compile_definitions(network_run_script_tests PRIVATE
  KESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTREL_BUILD_DIR="${PROJECT_BINARY_DIR}"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(network_run_script_tests simulator_lm3s6965 kestrel_flash board_picture web_flash_image)

# The user-mode network (--user-net) against curl, lftp, ftplib and a TIME server on this host's
# loopback only (pytest with the system interpreter): no namespace needed, except the TIME test's
# own (root: port 37) and the run as the user nobody (root: setpriv), which skip without root.
add_test(NAME network.user_net COMMAND /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider
         ${CMAKE_CURRENT_LIST_DIR}/user_net WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(network.user_net PROPERTIES LABELS network TIMEOUT 300
  ENVIRONMENT "KESTREL_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
