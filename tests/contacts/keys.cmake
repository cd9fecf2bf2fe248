ondara_test(contacts_keys_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/contact_keys_test.cpp DEPS od_contacts od_app)
