# The presence query against a scripted relay.
ondara_test(contacts_presence_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/presence_test.cpp DEPS ondara_test_http od_contacts od_app)
