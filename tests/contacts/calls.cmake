# The contacts relay calls against a scripted HTTP server.
ondara_test(contacts_calls_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/friend_calls_test.cpp DEPS ondara_test_http od_contacts od_app)
