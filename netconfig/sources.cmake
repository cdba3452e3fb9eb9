# The network configuration. Every board: the DHCP state (the address text shows it).
set(NETCONFIG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_state.cpp
)
# Address configuration and name resolution, network boards only: the DHCP and DNS clients
# and the defence of the address in use.
set(NETCONFIG_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/address_conflict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dhcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dns.cpp
)
