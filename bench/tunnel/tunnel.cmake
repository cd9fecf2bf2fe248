ondara_bench(tunnel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp DEPS od_tunnel_service od_relay)
target_compile_definitions(tunnel_bench PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(tunnel_bench od-relay od-tunnel)
