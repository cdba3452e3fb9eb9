# The host links: the backend record and its table, the read thread and its wait, the capture bridge, the TAP backend, the user-mode network (libslirp), the adapter list, the frame path and UART 0's host side.
list(APPEND FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adapter_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_port.cpp
)
