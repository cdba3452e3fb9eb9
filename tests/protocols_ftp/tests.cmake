# The FTP server with the whole firmware, driven by TCP segments of a peer built in the tests.
kestrel_test(protocols_ftp_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/ftp_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/ftp_server_test.cpp)
