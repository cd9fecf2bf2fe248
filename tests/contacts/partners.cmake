ondara_test(partners_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/partners_book_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/partners_secret_test.cpp
  DEPS od_partners od_security)
ondara_test(rdp_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rdp_test.cpp
  DEPS od_partners)
ondara_test(teamviewer_list_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/teamviewer_list_test.cpp ${CMAKE_CURRENT_LIST_DIR}/teamviewer_import_test.cpp
  DEPS od_partners)
ondara_test(teamviewer_launch_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/teamviewer_launch_test.cpp
  DEPS od_partners od_platform)
# The TeamViewer row menu in a headless GUI context and what the list does with the choice.
ondara_test(teamviewer_menu_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/teamviewer_menu_test.cpp
  DEPS od_ui od_partners od_platform)
# The TeamViewer web import against a local HTTPS server with a test CA.
ondara_test(teamviewer_web_tests LABEL integration SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/teamviewer_web_test.cpp
  DEPS ondara_test_http od_partners od_relay)
# The TeamViewer list's account copy between two PCs through a real od-relay.
ondara_test(teamviewer_account_tests LABEL integration SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/teamviewer_account_test.cpp
  DEPS ondara_test_http od_partners od_relay)
add_dependencies(teamviewer_account_tests od-relay)
# The RDP hand-off to the real xfreerdp against freerdp-shadow-cli on a second Xvfb.
ondara_test(rdp_x11_tests LABEL x11 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rdp_x11_test.cpp
  DEPS od_partners X11)
# The real main window's TeamViewer tab: a row's menu starts the recording stand-in program.
ondara_test(teamviewer_tab_x11_tests LABEL x11 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/teamviewer_tab_x11_test.cpp
  DEPS od_partners od_platform X11 Xtst)
add_dependencies(teamviewer_tab_x11_tests ondara)
