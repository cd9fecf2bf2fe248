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
