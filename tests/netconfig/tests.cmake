# The DHCP client on the whole LM3S6965 firmware: a fake server's replies in through
# SIM_ETHERNET_RX, the client's messages and probes out through the recorded sink.
kestrel_test(netconfig_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_conflict_test.cpp)
# The headless simulator's DHCP client against dnsmasq over a veth pair in a private network
# namespace (needs root and dnsmasq, else skipped with the reason).
kestrel_test(netconfig_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_network_test.cpp)
target_compile_definitions(netconfig_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>"
  KESTREL_WEB_IMAGE="${KESTREL_WEB_IMAGE}")
add_dependencies(netconfig_network_tests simulator_lm3s6965 kestrel_flash web_flash_image)
# The address text handed from the stack and the DHCP state down to the front-end report.
kestrel_unit_test(netconfig_address_tests lm3s6965 netconfig ${CMAKE_CURRENT_LIST_DIR}/address_text_test.cpp)
# The DHCP and DNS clients of the headless simulator against lying peers (a DHCP server, a DNS
# server, an attacker with scapy) over a veth pair in a private network namespace (root only).
kestrel_test(netconfig_peers_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peers_network_test.cpp)
target_compile_definitions(netconfig_peers_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>"
  KESTREL_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
add_dependencies(netconfig_peers_network_tests simulator_lm3s6965 kestrel_flash)
