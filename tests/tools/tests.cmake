# The flash-image tool, run as a program, and the firmware reading the image it wrote.
kestrel_test(tools_flash_tests lm3s6965 device ${CMAKE_CURRENT_LIST_DIR}/flash_tool_test.cpp)
target_compile_definitions(tools_flash_tests PRIVATE KESTREL_FLASH_TOOL="$<TARGET_FILE:kestrel_flash>")
add_dependencies(tools_flash_tests kestrel_flash)
