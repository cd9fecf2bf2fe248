# Meeting audio callbacks against real time and the "webrtc" block against the bare library.
ondara_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp DEPS od_audio)
