# The settings record and its loading; included by service/CMakeLists.txt.
target_sources(vyr_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/settings.cc)

vyr_add_test(settings_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc ${CMAKE_CURRENT_LIST_DIR}/settings.cc
  LIBS vyr_platform)
