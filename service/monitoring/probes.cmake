# The connectivity probes: ICMP echo, HTTP (through the helper program
# vyr_http_probe, which runs the request without root) and the wake signal.
include(GNUInstallDirs)

target_sources(vyr_monitoring PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/wake_fd.cc
  ${CMAKE_CURRENT_LIST_DIR}/ping.cc
  ${CMAKE_CURRENT_LIST_DIR}/http_probe.cc
)

add_executable(vyr_http_probe ${CMAKE_CURRENT_LIST_DIR}/http_probe_main.cc)
target_link_libraries(vyr_http_probe PRIVATE PkgConfig::CURL)
install(TARGETS vyr_http_probe RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The tests' local HTTP server; Debian ships it as a compiled library.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
vyr_add_test(probes_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/wake_fd_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ping_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/http_probe_test.cc
  LIBS vyr_monitoring PkgConfig::HTTPLIB)
add_dependencies(probes_tests vyr_http_probe)
