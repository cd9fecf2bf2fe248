ondara_bench(p2p_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_bench.cpp DEPS od_net)
