# kestrel_flash: writes the network parameters into a flash image FLASH_LM3SXXXX.ini. It uses
# the firmware's own record layout and defaults (those of the network boards).
add_executable(kestrel_flash ${CMAKE_CURRENT_LIST_DIR}/kestrel_flash.cpp)
target_link_libraries(kestrel_flash PRIVATE kestrel_fw_lm3s6965)
