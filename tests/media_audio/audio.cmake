ondara_test(media_audio_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout_test.cpp ${CMAKE_CURRENT_LIST_DIR}/device_lists_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/threadprio_test.cpp ${CMAKE_CURRENT_LIST_DIR}/voice_codec_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/voice_link_test.cpp ${CMAKE_CURRENT_LIST_DIR}/meet_callbacks_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meet_engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bg_worker_test.cpp
  DEPS od_audio)
ondara_test(media_audio_pulse_tests LABEL audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_layer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/voice_pulse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meet_pulse_test.cpp
  DEPS od_audio)
# od-relay, `ondara --headless` with its microphone on a tone, and viewer sessions in the test.
ondara_test(media_audio_voice_session_tests LABEL audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_session_test.cpp
  DEPS od_net od_viewer_session od_host od_app od_audio)
add_dependencies(media_audio_voice_session_tests od-relay ondara)
# The meeting microphone's cleaning pieces; counts allocations, so in its own binary.
ondara_test(media_audio_dsp_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resampler_test.cpp ${CMAKE_CURRENT_LIST_DIR}/echo_canceller_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/voice_gate_test.cpp ${CMAKE_CURRENT_LIST_DIR}/drift_test.cpp
  DEPS od_audio)
