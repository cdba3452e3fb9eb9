# The simulated Ethernet controller without the firmware: the receive FIFO, the link-up notice,
# and the driver's address filter installed in it as the driver does.
kestrel_unit_test(chip_ethernet_tests lm3s6965 drivers ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp)
