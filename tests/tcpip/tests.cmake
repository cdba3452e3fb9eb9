# The stored network parameters and the address text on the stack's library alone.
kestrel_unit_test(tcpip_parameter_tests lm3s6965 tcpip ${CMAKE_CURRENT_LIST_DIR}/network_parameters_test.cpp)
# The stack's Ethernet task, ARP, IP and ICMP on the whole LM3S6965 firmware: frames in through
# SIM_ETHERNET_RX, frames out through the recorded host transmit sink.
kestrel_test(tcpip_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/network_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/ethernet_task_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arp_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp_test.cpp)
