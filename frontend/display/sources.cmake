# The display model: the reading of the front-end message buffer and the display state (no Qt).
list(APPEND FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/display_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_reader.cpp
)
