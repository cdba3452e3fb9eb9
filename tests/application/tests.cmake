# The application task with the whole firmware, once per board kind (the LM3S1968 block is
# shorter and its user port is port G).
kestrel_test(application_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/app_task_test.cpp)
kestrel_test(application_tests_lm3s1968 lm3s1968 device ${CMAKE_CURRENT_LIST_DIR}/app_task_test.cpp)
# The web interface with the whole firmware of a network board, driven directly and through
# the HTTP server.
kestrel_test(application_web_tests lm3s6965 device
  ${PROJECT_SOURCE_DIR}/tests/protocols/http_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/web_interface_test.cpp)
# The trial cycle across resets: the headless program with --restart on a flash this test's
# device saved.
kestrel_test(application_trial_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/trial_program_test.cpp)
target_compile_definitions(application_trial_tests PRIVATE KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>")
add_dependencies(application_trial_tests simulator_lm3s6965)
# The time-of-day client against TCP peers playing the servers.
kestrel_test(application_time_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/time_client_test.cpp)
# The shipped pages of the default flash image in real peers' hands (headless Chromium, curl,
# a TIME server in Python), the headless simulator with --restart, over a veth pair in a private
# network namespace (root only, else skipped). The trial of a new address runs in real time:
# that test takes about 130 s.
kestrel_test(application_web_network_tests lm3s6965 network
  ${PROJECT_SOURCE_DIR}/tests/network/lab.h ${PROJECT_SOURCE_DIR}/tests/network/lab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_network_test.cpp)
target_compile_definitions(application_web_network_tests PRIVATE
  KESTREL_SIMULATOR="$<TARGET_FILE:simulator_lm3s6965>"
  KESTREL_WEB_IMAGE="${KESTREL_WEB_IMAGE}")
add_dependencies(application_web_network_tests simulator_lm3s6965 web_flash_image)
# The serial console through the simulation entry, once per board kind (the LM3S1968 without
# the network lines).
kestrel_test(application_console_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp)
kestrel_test(application_console_tests_lm3s1968 lm3s1968 device ${CMAKE_CURRENT_LIST_DIR}/console_test.cpp)
