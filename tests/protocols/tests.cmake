# The text utilities as units; the HTTP server with the whole firmware, driven by TCP segments.
kestrel_unit_test(protocols_text_tests lm3s6965 protocols ${CMAKE_CURRENT_LIST_DIR}/text_utils_test.cpp)
kestrel_test(protocols_http_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/http_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shipped_pages_test.cpp)
# The shipped pages come into the image through the host tool's library.
target_link_libraries(protocols_http_tests PRIVATE kestrel_flash_files)
target_compile_definitions(protocols_http_tests PRIVATE KESTREL_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
# The headless simulator's HTTP server against curl over a veth pair in a private network
# namespace (needs root, else skipped with the reason).
kestrel_test(protocols_http_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_network_test.cpp)
target_compile_definitions(protocols_http_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>"
  KESTREL_LOSS_FORWARDER="$<TARGET_FILE:kestrel_loss_forwarder>"
  KESTREL_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
add_dependencies(protocols_http_network_tests simulator_lm3s6965 kestrel_flash kestrel_loss_forwarder)
# The headless simulator's FTP server against ftplib, curl and lftp over a veth pair in a
# private network namespace (needs root, else skipped with the reason).
kestrel_test(protocols_ftp_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_network_test.cpp)
target_compile_definitions(protocols_ftp_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>"
  KESTREL_LOSS_FORWARDER="$<TARGET_FILE:kestrel_loss_forwarder>")
add_dependencies(protocols_ftp_network_tests simulator_lm3s6965 kestrel_flash kestrel_loss_forwarder)
