# The Ethernet driver against the simulated controller, inside the started firmware.
kestrel_test(drivers_ethernet_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/driver_test.cpp)
