# Built into every board (the parameter record and the address text need it).
set(TCPIP_COMMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/network_parameters.cpp
)
# The stack itself: network boards only.
set(TCPIP_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ethernet_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/arp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_output.cpp
)
