# The real ondara main window on the test X server shows the Friends page from its cache file.
ondara_test(contacts_friends_page_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_page_x11_test.cpp
  DEPS od_contacts turbojpeg)
add_dependencies(contacts_friends_page_x11_tests ondara)
