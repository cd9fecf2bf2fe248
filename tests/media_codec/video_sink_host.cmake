ondara_test(media_codec_video_sink_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_sink_host_test.cpp
  DEPS od_codec)
