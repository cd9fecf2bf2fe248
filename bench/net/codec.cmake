ondara_bench(net_codec_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp DEPS od_net)
