ondara_bench(xfer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfer_bench.cpp DEPS od_host)
