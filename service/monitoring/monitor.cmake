# The monitor thread sits on top of the probes and the service's shared
# objects (settings, log, device control thread).
target_sources(vyr_monitoring PRIVATE ${CMAKE_CURRENT_LIST_DIR}/monitor_thread.cc)
target_link_libraries(vyr_monitoring PUBLIC vyr_service)

vyr_add_test(monitor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monitor_thread_test.cc
  LIBS vyr_monitoring)
