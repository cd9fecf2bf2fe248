ondara_test(host_pipeline_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_capture_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_encoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_refine_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_session_media_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_rows_test.cpp
  DEPS od_host)
