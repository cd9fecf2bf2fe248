# Meeting audio callbacks against real time and the "webrtc" block against the bare library.
ondara_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp DEPS od_audio)
# The meeting microphone chain against speexdsp's and webrtc's cancellers and speexdsp's
# resampler; prints its quality figures first (needs espeak-ng and sox).
pkg_check_modules(SPEEXDSP_BENCH REQUIRED IMPORTED_TARGET speexdsp)
add_executable(audio_dsp_bench ${CMAKE_CURRENT_LIST_DIR}/dsp_bench.cpp)
target_link_libraries(audio_dsp_bench PRIVATE od_audio PkgConfig::SPEEXDSP_BENCH benchmark::benchmark)
