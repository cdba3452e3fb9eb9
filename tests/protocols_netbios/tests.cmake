# The NetBIOS name responder on the whole LM3S6965 firmware: queries in through SIM_ETHERNET_RX,
# answers out through the recorded sink.
kestrel_test(protocols_netbios_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/netbios_test.cpp)
# The headless simulator's responder against nmblookup over a veth pair in a private network
# namespace (needs root and nmblookup, else skipped with the reason).
kestrel_test(protocols_netbios_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netbios_network_test.cpp)
target_compile_definitions(protocols_netbios_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(protocols_netbios_network_tests simulator_lm3s6965 kestrel_flash)
