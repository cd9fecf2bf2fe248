# 1,000 remote sessions through one od-relay (see README, Benchmarks): forwarding delay
# and the relay's CPU per forwarded message.
add_executable(relay_load_bench ${CMAKE_CURRENT_LIST_DIR}/relay_load_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/relay_load.cpp ${CMAKE_SOURCE_DIR}/tests/support/raw_ws.cpp)
target_link_libraries(relay_load_bench PRIVATE od_net)
target_compile_definitions(relay_load_bench PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(relay_load_bench od-relay)
