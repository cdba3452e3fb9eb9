# The SMTP client on the whole firmware, against a mail server played segment by segment.
kestrel_test(protocols_smtp_tests lm3s6965 device
  ${CMAKE_CURRENT_LIST_DIR}/smtp_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/smtp_client_test.cpp)
