# The DHCP client on the whole LM3S6965 firmware: a fake server's replies in through
# SIM_ETHERNET_RX, the client's messages and probes out through the recorded sink.
kestrel_test(netconfig_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/dhcp_test.cpp)
