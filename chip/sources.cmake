set(CHIP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/device_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pin_description.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uart_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_file.cpp
)
# Network boards: the Ethernet controller. Other boards: the refusing receiver.
set(CHIP_NETWORK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ethernet.cpp)
set(CHIP_STANDALONE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/no_ethernet.cpp)
