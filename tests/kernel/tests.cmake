# Kernel: the helpers on the kernel alone; heap, queues, scheduler and timers as units over the
# board tables, and the simulation entry driving the whole firmware.
kestrel_unit_test(kernel_helper_tests lm3s6965 kernel ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/siphash_test.cpp)
kestrel_test(kernel_tests lm3s6965 unit
  ${CMAKE_CURRENT_LIST_DIR}/kernel_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/heap_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queues_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scheduler_timers_test.cpp)
kestrel_test(kernel_sim_entry_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/sim_entry_test.cpp)
kestrel_test(kernel_standalone_tests lm3s1968 device ${CMAKE_CURRENT_LIST_DIR}/sim_entry_standalone_test.cpp)
# Replaces the chip's serial hooks with recording ones.
kestrel_test(kernel_uart_entry_tests lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/sim_entry_uart_test.cpp)
