# The meeting share's software picture path against libyuv in the same run.
find_library(ONDARA_LIBYUV_MEET yuv)
if(ONDARA_LIBYUV_MEET)
  ondara_bench(share_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_bench.cpp DEPS od_meet od_codec ${ONDARA_LIBYUV_MEET})
endif()
# The meeting tick: the avatar picture and a tick with events and video, each against its floor.
ondara_bench(meettick_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meettick_bench.cpp DEPS od_meetui od_meet od_codec)
# The picture delay of a meeting on a shaped uplink: real od-relay and ondara processes in a
# private network, so it is a test binary of the suite's meeting world, run by hand.
add_executable(picture_delay_bench ${CMAKE_CURRENT_LIST_DIR}/picture_delay_bench.cpp)
target_link_libraries(picture_delay_bench PRIVATE od_meet od_net ondara_test_main)
target_compile_definitions(picture_delay_bench PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(picture_delay_bench od-relay ondara)
# How soon an unmuted participant is heard again: real od-relay and ondara meeting windows
# on two X displays, so, like the picture delay, a test binary of the voice tests' world.
add_executable(unmute_bench ${CMAKE_CURRENT_LIST_DIR}/unmute_bench.cpp)
target_link_libraries(unmute_bench PRIVATE od_meet od_base X11 Xtst Xi ondara_test_main)
target_compile_definitions(unmute_bench PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(unmute_bench od-relay ondara)
# The send estimate and picture delays of a clean path beside a jittery one (40-80 ms each
# way): the voice tests' world again, with `ondara --meetton` and `--meetempfang`.
add_executable(jitter_estimate_bench ${CMAKE_CURRENT_LIST_DIR}/jitter_estimate_bench.cpp)
target_link_libraries(jitter_estimate_bench PRIVATE od_meet od_base X11 Xtst Xi ondara_test_main)
target_compile_definitions(jitter_estimate_bench PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(jitter_estimate_bench od-relay ondara)
