ondara_test(app_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_dir_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i18n_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/i18n_sources_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/install_paths_test.cpp
  DEPS od_app)
