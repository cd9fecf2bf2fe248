ondara_test(account_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_identity_test.cpp ${CMAKE_CURRENT_LIST_DIR}/device_sync_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/readers_test.cpp
  DEPS od_account od_host)
ondara_test(account_relay_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_sync_relay_test.cpp
  DEPS od_account)
add_dependencies(account_relay_tests od-relay)
ondara_test(account_org_relay_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_relay_test.cpp
  DEPS od_account od_host od_relay)
add_dependencies(account_org_relay_tests od-relay)
# The real main window on the test X server, signed in, on the Devices page.
ondara_test(account_org_page_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_page_x11_test.cpp DEPS od_account)
add_dependencies(account_org_page_x11_tests ondara od-relay)
ondara_test(account_setup_redeem_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_redeem_relay_test.cpp
  DEPS od_account)
add_dependencies(account_setup_redeem_tests od-relay)
# An organisation from end to end: two hosts joining by code, the admin's and a member's real windows.
ondara_test(account_org_e2e_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_e2e_x11_test.cpp
  DEPS od_account od_relay X11 Xtst)
add_dependencies(account_org_e2e_x11_tests ondara od-relay)
# The settings page's rollout section in the real window: a link made there is redeemed by a headless host.
ondara_test(account_rollout_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/rollout_x11_test.cpp
  DEPS od_account X11 Xtst)
add_dependencies(account_rollout_x11_tests ondara od-relay)
