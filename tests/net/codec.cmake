ondara_test(net_codec_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp DEPS od_net)
