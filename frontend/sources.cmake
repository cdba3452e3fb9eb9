# Toolkit-free front-end core (no Qt): loop pass, record reading, display state, headless run,
# the frame path, playback, port script, frame recorder and pin log.
set(FRONTEND_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/display_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/front_end_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_pass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adapter_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pin_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_note.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_methods.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_status.cpp
)
# The packet-capture bridge links libpcap (Debian: libpcap-dev) into every program; the
# LM3S1968 program uses it for the adapter list only. The frame recorder and the capture-file
# reader use its dump writer and offline reader.
find_path(KESTREL_PCAP_INCLUDE_DIR pcap/pcap.h REQUIRED)
find_library(KESTREL_PCAP_LIBRARY pcap REQUIRED)
# The control socket parses its requests with nlohmann's JSON library (Debian:
# nlohmann-json3-dev, headers only).
find_package(nlohmann_json 3 REQUIRED)
set(FRONTEND_CORE_LIBRARIES ${KESTREL_PCAP_LIBRARY} nlohmann_json::nlohmann_json)
set(FRONTEND_CORE_INCLUDE_DIRS ${KESTREL_PCAP_INCLUDE_DIR})
set(FRONTEND_MAIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
# The desktop window (Qt 6 Widgets): the only front-end sources that include Qt.
set(FRONTEND_QT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/qt/board_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/board_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/network_status_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/window_front_end.cpp
)
