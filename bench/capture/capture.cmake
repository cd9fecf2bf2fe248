ondara_bench(capture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp DEPS od_capture)
