ondara_fuzz(host_input_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_fuzz.cpp DEPS od_host)
