ondara_test(relay_hub_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_test.cpp DEPS od_relay)
ondara_test(relay_friends_api_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_api_test.cpp
  DEPS od_relay od_contacts)
