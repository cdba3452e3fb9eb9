# TCP on the whole firmware of a network board: reception and the state machine, the poll and
# its timers, active opens and ARP outcomes, the socket operations, the SYN cache.
kestrel_test(tcpip_tcp_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/tcp_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_timer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_connect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_socket_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_in_flight_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp_syn_cache_test.cpp
)
