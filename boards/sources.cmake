# Per-board sources: the task table, node string and heap table of each program.
set(BOARD_SOURCES_lm3s6965 ${CMAKE_CURRENT_LIST_DIR}/network_tasks.cpp)
set(BOARD_SOURCES_lm3s8962 ${CMAKE_CURRENT_LIST_DIR}/network_tasks.cpp)
set(BOARD_SOURCES_lm3s1968 ${CMAKE_CURRENT_LIST_DIR}/standalone_tasks.cpp)
