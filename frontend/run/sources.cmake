# The run loop: the run control, the loop pass, the front-end loop and its headless form, restarts, the command line and the network note.
list(APPEND FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/front_end_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_note.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_control.cpp
)
