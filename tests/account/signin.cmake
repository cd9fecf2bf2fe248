# Browser sign-in: its pieces, and the whole flow against a real od-relay.
find_package(CURL REQUIRED)
ondara_test(account_signin_unit_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_login_test.cpp
  DEPS od_account)
ondara_test(account_signin_relay_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_login_relay_test.cpp
  DEPS ondara_test_http od_account CURL::libcurl)
add_dependencies(account_signin_relay_tests od-relay)
ondara_test(account_setup_job_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_job_test.cpp
  DEPS ondara_test_http od_account od_host)
ondara_test(account_feedback_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/feedback_test.cpp
  DEPS ondara_test_http od_account od_relay)
add_dependencies(account_feedback_tests od-relay)
ondara_test(account_setup_codes_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_codes_test.cpp
  DEPS ondara_test_http od_account)
add_dependencies(account_setup_codes_tests od-relay)
ondara_test(account_search_keys_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_keys_test.cpp
  DEPS od_account od_meet)
# The whole sign-in in Debian's headless Chromium, driven over DevTools.
ondara_test(account_signin_chromium_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_login_chromium_test.cpp
  DEPS od_account CURL::libcurl)
add_dependencies(account_signin_chromium_tests od-relay)
