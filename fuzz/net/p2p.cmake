ondara_fuzz(fuzz_p2p SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_fuzz.cpp DEPS od_net)
