# Picture-coding benchmarks; each reports its time against a reference measured in the same run.
ondara_bench(codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_util.hpp ${CMAKE_CURRENT_LIST_DIR}/damage_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jpeg_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/png_bench.cpp DEPS od_codec)
find_library(ONDARA_LIBYUV yuv)
if(ONDARA_LIBYUV)
  ondara_bench(colour_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/colour_bench.cpp DEPS od_codec ${ONDARA_LIBYUV})
endif()
if(ONDARA_LIBYUV)
  ondara_bench(camera_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_bench.cpp DEPS od_codec ${ONDARA_LIBYUV})
endif()
