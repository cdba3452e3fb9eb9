# In-process costs of the firmware, each next to a reference measured in the same run.
add_executable(bench_tick ${CMAKE_CURRENT_LIST_DIR}/tick_bench.cpp)
target_link_libraries(bench_tick PRIVATE kestrel_frontend_lm3s6965 benchmark::benchmark)

# The reference responder of bench/ping_round_trip.sh: ARP and echo answered straight from libpcap.
add_executable(pcap_echo ${CMAKE_CURRENT_LIST_DIR}/pcap_echo.cpp)
target_include_directories(pcap_echo PRIVATE ${KESTREL_PCAP_INCLUDE_DIR})
target_link_libraries(pcap_echo PRIVATE ${KESTREL_PCAP_LIBRARY})

# The round-trip timer of bench/ping_round_trip.sh: ICMP echo over a raw socket, in nanoseconds.
add_executable(echo_timer ${CMAKE_CURRENT_LIST_DIR}/echo_timer.cpp)
