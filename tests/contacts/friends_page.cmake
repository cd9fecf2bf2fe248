# The Friends page in headless toolkit frames with a real store.
ondara_test(contacts_friends_page_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_page_test.cpp DEPS ondara_test_http od_ui od_contacts)
