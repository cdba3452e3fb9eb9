# Built into every board: the text utilities (the application's parameters and the credential
# check use them).
set(PROTOCOLS_COMMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/text_utils.cpp
)
# The servers and clients: network boards only.
set(PROTOCOLS_NETWORK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_sending.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_authorization.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smtp_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netbios.cpp
)
