ondara_bench(h264_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/h264_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/scroll_bench.cpp
  DEPS od_codec)
