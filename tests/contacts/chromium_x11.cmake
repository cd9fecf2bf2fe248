# Debian's Chromium opens a meeting link in app mode under Xvfb.
ondara_test(contacts_chromium_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/chromium_x11_test.cpp
  DEPS ondara_test_http od_contacts od_platform od_app)
