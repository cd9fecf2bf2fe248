# A password flood against a real od-relay: p99 of an unrelated health request and of a
# remote session's echo while it runs, beside the 20 ms target. Run by hand.
add_executable(password_flood_bench ${CMAKE_CURRENT_LIST_DIR}/password_flood_bench.cpp)
target_link_libraries(password_flood_bench PRIVATE od_net ondara_test_main)
target_compile_definitions(password_flood_bench PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(password_flood_bench od-relay)
