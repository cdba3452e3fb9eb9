# The control socket: the server, its method table, the conditions of waits, hexadecimal texts
# and the network status it reports.
list(APPEND FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/control_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_methods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_conditions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hex_text.cpp
)
