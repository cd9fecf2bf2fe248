# od-relay, `ondara --headless` asking through its own consent prompt window, a viewer session in the test.
ondara_test(host_consent_session_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_session_test.cpp
  DEPS od_net od_viewer_session od_host od_ui od_app X11 Xtst)
add_dependencies(host_consent_session_tests od-relay ondara)
