ondara_fuzz(fuzz_host_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_fuzz.cpp DEPS od_host)
