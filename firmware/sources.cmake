# The wiring of each program: its task table, node string, heap table and the start-up that
# fills in the lower layers' hooks (the board constants are headers in boards/).
set(BOARD_SOURCES_lm3s6965 ${CMAKE_CURRENT_LIST_DIR}/network_tasks.cpp)
set(BOARD_SOURCES_lm3s8962 ${CMAKE_CURRENT_LIST_DIR}/network_tasks.cpp)
set(BOARD_SOURCES_lm3s1968 ${CMAKE_CURRENT_LIST_DIR}/standalone_tasks.cpp)
