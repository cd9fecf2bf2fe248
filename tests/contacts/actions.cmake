# The contact actions on a store in a temporary folder.
ondara_test(contacts_actions_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/friend_actions_test.cpp DEPS od_contacts od_app)
