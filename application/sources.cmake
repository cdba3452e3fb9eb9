set(APPLICATION_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/app_task.cpp
)
# Network boards only: the web interface behind the HTTP server.
set(APPLICATION_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/time_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/email.cpp
)
