ondara_fuzz(fuzz_relay_msg SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_msg_fuzz.cpp DEPS od_net)
