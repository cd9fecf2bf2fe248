ondara_test(host_pipeline_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_x11_test.cpp ${CMAKE_SOURCE_DIR}/tests/media_capture/x11_fixture.cpp
  DEPS od_host)
