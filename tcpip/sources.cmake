# Built into every board (the parameter record and the address text need it).
set(TCPIP_COMMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/network_parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../netconfig/dhcp_state.cpp
)
# The stack itself: network boards only.
set(TCPIP_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/waiting_tasks.cpp
)
