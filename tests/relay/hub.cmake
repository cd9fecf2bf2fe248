ondara_test(relay_hub_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_test.cpp DEPS od_relay)
