# The file and application-settings commands of kestrel_flash (add, list, extract, set-app):
# the firmware's own file system run on the chip model's flash, on the network boards' records.
add_library(kestrel_flash_files STATIC ${CMAKE_CURRENT_LIST_DIR}/flash_files.cpp)
target_link_libraries(kestrel_flash_files PUBLIC kestrel_fw_lm3s6965)
target_link_libraries(kestrel_flash PRIVATE kestrel_flash_files)

# The default flash image, built by the default build: the pages we ship (web/, each stored
# under its own file name) and the default parameters (set-app with the default flags 0x5D
# writes the default network and application blocks):
#   BUILD/web/FLASH_LM3SXXXX.ini   (also: cmake --build BUILD --target web_flash_image)
file(GLOB KESTREL_WEB_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/*)
set(KESTREL_WEB_IMAGE ${CMAKE_BINARY_DIR}/web/FLASH_LM3SXXXX.ini)
set(web_image_commands)
foreach(page IN LISTS KESTREL_WEB_PAGES)
  get_filename_component(page_name ${page} NAME)
  list(APPEND web_image_commands COMMAND kestrel_flash ${KESTREL_WEB_IMAGE} add ${page_name} ${page})
endforeach()
add_custom_command(OUTPUT ${KESTREL_WEB_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/web
  COMMAND ${CMAKE_COMMAND} -E rm -f ${KESTREL_WEB_IMAGE}
  ${web_image_commands}
  COMMAND kestrel_flash ${KESTREL_WEB_IMAGE} set-app --flags 0x5D
  DEPENDS kestrel_flash ${KESTREL_WEB_PAGES}
  COMMENT "Default flash image with the web pages"
  VERBATIM)
add_custom_target(web_flash_image ALL DEPENDS ${KESTREL_WEB_IMAGE})
