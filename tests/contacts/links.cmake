ondara_test(contacts_links_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/friend_notices_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/browser_launch_test.cpp
  DEPS od_contacts od_platform od_app)
