# Toolkit-free front-end core (no Qt), one list per folder, lowest first: the display model and
# the host links, then replay, control and the run loop.
set(FRONTEND_CORE_SOURCES)
foreach(folder display host replay control run)
  include(${CMAKE_CURRENT_LIST_DIR}/${folder}/sources.cmake)
endforeach()
# The packet-capture bridge links libpcap (Debian: libpcap-dev) into every program; the
# LM3S1968 program uses it for the adapter list only. The frame recorder and the capture-file
# reader use its dump writer and offline reader.
find_path(KESTREL_PCAP_INCLUDE_DIR pcap/pcap.h REQUIRED)
find_library(KESTREL_PCAP_LIBRARY pcap REQUIRED)
# The control socket parses its requests with nlohmann's JSON library (Debian:
# nlohmann-json3-dev, headers only).
find_package(nlohmann_json 3 REQUIRED)
# The user-mode network backend's NAT is libslirp (Debian: libslirp-dev); only
# frontend/host/user_net.cpp includes its header.
find_path(KESTREL_SLIRP_INCLUDE_DIR slirp/libslirp.h REQUIRED)
find_library(KESTREL_SLIRP_LIBRARY slirp REQUIRED)
set(FRONTEND_CORE_LIBRARIES ${KESTREL_PCAP_LIBRARY} ${KESTREL_SLIRP_LIBRARY} nlohmann_json::nlohmann_json)
set(FRONTEND_CORE_INCLUDE_DIRS ${KESTREL_PCAP_INCLUDE_DIR} ${KESTREL_SLIRP_INCLUDE_DIR})
set(FRONTEND_MAIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
# The desktop window (Qt 6 Widgets): the only front-end sources that include Qt.
set(FRONTEND_QT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/qt/board_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/board_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/main_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/network_status_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/serial_console_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt/window_front_end.cpp
)
