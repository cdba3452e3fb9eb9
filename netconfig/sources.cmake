# Address configuration and name resolution, network boards only: the DNS client.
set(NETCONFIG_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dns.cpp
)
