# The wiring of each program: its task table, node string, heap table and the start-up that
# fills in the lower layers' hooks (the board constants are headers in boards/). A board with
# Ethernet takes the network wiring, one without it the standalone wiring; both take the copy of
# the device's state for the front end.
set(FIRMWARE_NETWORK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_tasks.cpp ${CMAKE_CURRENT_LIST_DIR}/device_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_access.cpp)
set(FIRMWARE_STANDALONE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/standalone_tasks.cpp ${CMAKE_CURRENT_LIST_DIR}/device_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_access.cpp)
