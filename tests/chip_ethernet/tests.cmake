# The simulated Ethernet controller without the firmware: the receive FIFO and the link-up notice.
kestrel_test(chip_ethernet_tests lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp)
