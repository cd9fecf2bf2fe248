ondara_test(ui_webpanel_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/webpanel_requests_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webpanel_step_test.cpp DEPS od_ui)
# The panel against the real WebKitGTK in a GLFW window on the suite's display.
ondara_test(ui_webpanel_view_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/webpanel_view_x11_test.cpp
  DEPS ondara_test_http od_ui od_app od_platform od_imgui X11 Xtst)
# The signed-in main window with the real engine, od-relay and a headless host.
ondara_test(ui_webpanel_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/webpanel_x11_test.cpp
  DEPS ondara_test_http od_app od_net od_security X11 Xtst)
add_dependencies(ui_webpanel_x11_tests od-relay ondara)
