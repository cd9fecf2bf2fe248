ondara_test(relay_stun_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/stun_server_test.cpp DEPS od_relay)
