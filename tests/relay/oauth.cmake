# The relay's sign-in and feedback endpoints in-process on a moved clock.
ondara_test(relay_oauth_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/oauth_api_test.cpp
  DEPS od_relay od_account)
