set(DRIVER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parameters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_driver.cpp
)
set(DRIVER_NETWORK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ethernet_driver.cpp)
