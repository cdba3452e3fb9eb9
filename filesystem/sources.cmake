# The flash file system: every board (the LM3S1968 has it too, though nothing there calls it).
set(FILESYSTEM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/file_system.cpp
)
