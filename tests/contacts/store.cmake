ondara_test(contacts_store_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/friends_store_test.cpp
  DEPS od_contacts)
