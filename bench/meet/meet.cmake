# The meeting share's software picture path against libyuv in the same run.
find_library(ONDARA_LIBYUV_MEET yuv)
if(ONDARA_LIBYUV_MEET)
  ondara_bench(share_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_bench.cpp DEPS od_meet od_codec ${ONDARA_LIBYUV_MEET})
endif()
# The meeting tick: the avatar picture and a tick with events and video, each against its floor.
ondara_bench(meettick_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meettick_bench.cpp DEPS od_meetui od_meet od_codec)
