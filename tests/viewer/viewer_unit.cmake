# Line formats, key tables, input translation, supervision against a fake child, partner list.
add_executable(viewer_fake_child ${CMAKE_CURRENT_LIST_DIR}/fake_child.cpp)
ondara_test(viewer_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sesswin_lines_test.cpp ${CMAKE_CURRENT_LIST_DIR}/keys_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_input_test.cpp ${CMAKE_CURRENT_LIST_DIR}/supervision_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/partners_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_start_test.cpp ${CMAKE_CURRENT_LIST_DIR}/main_steps_test.cpp ${CMAKE_CURRENT_LIST_DIR}/kbhook_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_frame_test.cpp ${CMAKE_CURRENT_LIST_DIR}/incoming_request_test.cpp ${CMAKE_CURRENT_LIST_DIR}/file_drop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_bar_test.cpp
  DEPS od_viewer od_partners od_app)
add_dependencies(viewer_unit_tests viewer_fake_child)
target_compile_definitions(viewer_unit_tests PRIVATE FAKE_CHILD="$<TARGET_FILE:viewer_fake_child>")
