# The desktop window (gui), offscreen, with the firmware in the same process; one test per
# process like every test here. Built only when Qt 6 was found.
if(KESTREL_WINDOW)
  kestrel_test(frontend_window lm3s6965 gui ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/trace_files.cpp)
  target_link_libraries(frontend_window PRIVATE kestrel_window_lm3s6965 Qt6::Test)
  target_compile_definitions(frontend_window PRIVATE
    KESTREL_BOARD_PICTURE="${KESTREL_BOARD_PICTURE}"
    KESTREL_SIMULATOR_LM3S6965="$<TARGET_FILE:simulator_lm3s6965>")
  add_dependencies(frontend_window board_picture simulator_lm3s6965)
  # The window program after a reset of the device, with and without --restart.
  kestrel_test(frontend_window_restart lm3s6965 gui ${CMAKE_CURRENT_LIST_DIR}/window_restart_test.cpp)
  target_link_libraries(frontend_window_restart PRIVATE kestrel_window_lm3s6965 Qt6::Test)
  target_compile_definitions(frontend_window_restart PRIVATE
    KESTREL_SIMULATOR_LM3S6965="$<TARGET_FILE:simulator_lm3s6965>")
  add_dependencies(frontend_window_restart simulator_lm3s6965)
  # The window program on a named adapter, and on none.
  kestrel_test(frontend_window_network lm3s6965 gui ${CMAKE_CURRENT_LIST_DIR}/window_network_test.cpp)
  target_compile_definitions(frontend_window_network PRIVATE
    KESTREL_SIMULATOR_LM3S6965="$<TARGET_FILE:simulator_lm3s6965>")
  add_dependencies(frontend_window_network simulator_lm3s6965)
  # The board picture as Qt's image reader loads it.
  kestrel_test(frontend_board_picture lm3s6965 gui ${CMAKE_CURRENT_LIST_DIR}/board_picture_test.cpp)
  target_link_libraries(frontend_board_picture PRIVATE kestrel_window_lm3s6965)
  target_compile_definitions(frontend_board_picture PRIVATE KESTREL_BOARD_PICTURE="${KESTREL_BOARD_PICTURE}")
  add_dependencies(frontend_board_picture board_picture)
endif()
