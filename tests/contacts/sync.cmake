# The friends sync loop on a fake clock against a scripted relay.
ondara_test(contacts_sync_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/friends_sync_test.cpp DEPS ondara_test_http od_contacts od_app)
