# The test e-mail: its texts on both network boards, and the whole request (lookup, mail,
# retries) on the LM3S6965 firmware against a DNS server and a mail server played here.
foreach(board lm3s6965 lm3s8962)
  kestrel_test(application_email_texts_${board} ${board} device ${CMAKE_CURRENT_LIST_DIR}/email_texts_test.cpp)
endforeach()
kestrel_test(application_email_tests lm3s6965 device
  ${PROJECT_SOURCE_DIR}/tests/protocols_smtp/smtp_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/email_test.cpp)
