# UDP on the whole firmware of a network board.
kestrel_test(tcpip_udp_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/udp_test.cpp)
