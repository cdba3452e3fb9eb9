# The flash file system against the chip model's flash, once per board kind (the LM3S1968 has
# the file system as well).
kestrel_unit_test(filesystem_tests lm3s6965 filesystem ${CMAKE_CURRENT_LIST_DIR}/file_system_test.cpp)
kestrel_unit_test(filesystem_tests_lm3s1968 lm3s1968 filesystem ${CMAKE_CURRENT_LIST_DIR}/file_system_test.cpp)
# The host tool's file and application commands on flash images.
kestrel_test(filesystem_flash_files_tests lm3s6965 unit ${CMAKE_CURRENT_LIST_DIR}/flash_files_test.cpp)
target_link_libraries(filesystem_flash_files_tests PRIVATE kestrel_flash_files)
