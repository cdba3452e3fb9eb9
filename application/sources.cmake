set(APPLICATION_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_task.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
)
# Network boards only: the web interface behind the HTTP server, the test e-mail, the time
# client and the network services the wiring registers with the application.
set(APPLICATION_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/time_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/email.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_services.cpp
)
