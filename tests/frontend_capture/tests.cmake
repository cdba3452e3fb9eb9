# The capture bridge's adapter setting (NIC.ini) and adapter selection, and the front end's use
# of them at start and end. No traffic: the adapters are only listed (and, as root, those of a
# private network namespace).
kestrel_test(frontend_capture_tests lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/nic_setting_test.cpp)
