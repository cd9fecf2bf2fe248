ondara_test(net_p2p_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_reassembly_test.cpp ${CMAKE_CURRENT_LIST_DIR}/p2p_packet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp
  DEPS od_net)
