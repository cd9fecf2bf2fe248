ondara_test(app_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_dir_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cpp
  DEPS od_app)
