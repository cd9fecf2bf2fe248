ondara_test(contacts_records_tests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS od_contacts)
