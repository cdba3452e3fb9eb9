# The DNS client on the whole firmware of a network board, against replies built here.
kestrel_test(netconfig_dns_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/dns_test.cpp)
