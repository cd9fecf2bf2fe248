ondara_test(media_codec_h264_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_codec_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_video_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_meet_video_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_fallback_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_rate_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_sparse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/h264_sparse_kernels_test.cpp
  DEPS od_codec)
