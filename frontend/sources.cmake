# Toolkit-free front-end core (no Qt): loop pass, record reading, display state, headless run.
set(FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/display_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_end_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless.cpp
)
set(FRONTEND_MAIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
