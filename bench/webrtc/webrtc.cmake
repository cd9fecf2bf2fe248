ondara_bench(bench_webrtc SOURCES ${CMAKE_CURRENT_LIST_DIR}/webrtc_bench.cpp DEPS od_webrtc)
