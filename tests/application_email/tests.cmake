# The test e-mail: its texts on every board with Ethernet, and the whole request (lookup, mail,
# retries) on the LM3S6965 firmware against a DNS server and a mail server played here.
foreach(board IN LISTS KESTREL_NETWORK_BOARDS)
  kestrel_test(application_email_texts_${board} ${board} device ${CMAKE_CURRENT_LIST_DIR}/email_texts_test.cpp)
endforeach()
kestrel_test(application_email_tests lm3s6965 device
  ${PROJECT_SOURCE_DIR}/tests/protocols_smtp/smtp_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/email_test.cpp)
# The e-mail typed into the shipped page of the headless simulator, against dnsmasq and an
# aiosmtpd server over a veth pair in a private network namespace (root only, else skipped).
kestrel_test(application_email_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/email_network_test.cpp)
target_compile_definitions(application_email_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>"
  KESTREL_WEB_DIR="${PROJECT_SOURCE_DIR}/web")
add_dependencies(application_email_network_tests simulator_lm3s6965 kestrel_flash)
