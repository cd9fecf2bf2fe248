ondara_bench(tunnel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp DEPS od_tunnel_config)
