# Host efficiency against x11vnc and x0vncserver on the same screen (see README, Benchmarks).
add_executable(bench_workload ${CMAKE_CURRENT_LIST_DIR}/workload.c)
target_link_libraries(bench_workload PRIVATE X11)
add_executable(vnc_compare ${CMAKE_CURRENT_LIST_DIR}/vnc_compare.cpp ${CMAKE_CURRENT_LIST_DIR}/vnc_compare_main.cpp)
target_link_libraries(vnc_compare PRIVATE od_net od_viewer_session od_host od_app X11 Xdamage)
target_compile_definitions(vnc_compare PRIVATE ONDARA_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(vnc_compare bench_workload ondara od-relay)
