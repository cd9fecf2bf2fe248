ondara_test(relay_media_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_media_test.cpp
  DEPS od_relay od_meet)
ondara_test(relay_forward_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_forward_test.cpp
  DEPS od_relay)
# A NACK flood against a real od-relay with its media side.
ondara_test(relay_nack_attack_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nack_attack_test.cpp
  DEPS od_webrtc od_net)
add_dependencies(relay_nack_attack_tests od-relay)
