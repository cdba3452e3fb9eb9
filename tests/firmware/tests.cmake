# Devices as objects (firmware/embedded_device.h): two devices joined by an in-test switch on
# one thread and on two, and many devices in one process that share no state.
kestrel_test(firmware_device_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/embedded_device_test.cpp)
target_link_libraries(firmware_device_tests PRIVATE kestrel_flash_files)
