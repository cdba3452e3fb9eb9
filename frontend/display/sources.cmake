# The display model: the reading of the front-end message buffer, the display state and the serial
# console's lines (no Qt).
list(APPEND FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/display_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_lines.cpp
)
