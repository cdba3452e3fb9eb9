# The NetBIOS name responder on the whole LM3S6965 firmware: queries in through SIM_ETHERNET_RX,
# answers out through the recorded sink.
kestrel_test(protocols_netbios_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/netbios_test.cpp)
