ondara_test(app_entry_camera_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_camera_test.cpp
  DEPS od_app od_codec)
add_dependencies(app_entry_camera_tests ondara)
