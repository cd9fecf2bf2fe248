ondara_fuzz(fuzz_voice_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_packet_fuzz.cpp DEPS od_audio)
