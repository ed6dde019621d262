target_sources(vyr_monitoring PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/spawn.cc
  ${CMAKE_CURRENT_LIST_DIR}/program_ctrl.cc
  ${CMAKE_CURRENT_LIST_DIR}/dial.cc
  ${CMAKE_CURRENT_LIST_DIR}/sys_load.cc
)
# The login manager library is loaded at run time (see program_ctrl.cc).
target_link_libraries(vyr_monitoring PRIVATE ${CMAKE_DL_LIBS})

vyr_add_test(process_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/spawn_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/program_ctrl_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/dial_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/sys_load_test.cc
  LIBS vyr_monitoring vyr_test_harness)
