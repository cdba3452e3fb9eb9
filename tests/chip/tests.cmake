# The chip model on the LM3S6965 board, and the board-dependent parts (titles, identification,
# port count and record length, port H) once per board.
kestrel_unit_test(chip_tests lm3s6965 chip
  ${CMAKE_CURRENT_LIST_DIR}/chip_test_support.h
  ${CMAKE_CURRENT_LIST_DIR}/timers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uart_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_context_test.cpp)
foreach(board IN ITEMS lm3s6965 lm3s8962 lm3s1968)
  kestrel_unit_test(chip_board_tests_${board} ${board} chip ${CMAKE_CURRENT_LIST_DIR}/board_test.cpp)
endforeach()
