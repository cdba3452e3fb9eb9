# Start-up, flash driver and parameter blocks against the chip model; the start-up once per
# board kind (the status-LED port differs). The watchdog reset with the whole firmware running.
kestrel_unit_test(drivers_startup_tests lm3s6965 drivers ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp)
kestrel_unit_test(drivers_startup_tests_lm3s1968 lm3s1968 drivers ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp)
kestrel_unit_test(drivers_flash_tests lm3s6965 drivers
  ${CMAKE_CURRENT_LIST_DIR}/flash_driver_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameters_test.cpp)
kestrel_test(drivers_device_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/watchdog_reset_test.cpp)
