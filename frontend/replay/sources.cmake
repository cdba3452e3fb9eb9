# Replay and records: capture-file playback and reading, the port script, the frame recorder and the pin log.
list(APPEND FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/output_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pin_log.cpp
)
