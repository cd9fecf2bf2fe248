ondara_test(relay_stun_option_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_option_test.cpp
  DEPS od_relay od_net)
