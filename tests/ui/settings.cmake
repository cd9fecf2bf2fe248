# The settings page's sections in a headless toolkit context.
ondara_test(ui_settings_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_sections_test.cpp DEPS ondara_test_http od_ui)
# The sections in a real ondara window on Xvfb, with a scripted viewer through od-relay.
ondara_test(ui_settings_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_x11_test.cpp
  DEPS od_app od_net od_security X11 Xtst)
add_dependencies(ui_settings_x11_tests od-relay ondara)
# Leaving the organisation from the window, elevated through a stand-in pkexec, against od-relay.
ondara_test(ui_leave_org_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/leave_org_x11_test.cpp
  DEPS od_account od_net X11 Xtst)
add_dependencies(ui_leave_org_x11_tests od-relay ondara)
# The set-up dialog of a link against od-relay, elevated through a stand-in pkexec that refuses.
ondara_test(ui_setup_link_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_link_x11_test.cpp
  DEPS od_account od_net X11 Xtst)
add_dependencies(ui_setup_link_x11_tests od-relay ondara)
