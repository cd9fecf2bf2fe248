ondara_test(app_password_list_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_list_test.cpp DEPS od_app)
ondara_test(app_published_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/published_test.cpp DEPS od_host od_app)
ondara_test(app_uninstall_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/uninstall_test.cpp DEPS od_app)
ondara_test(app_locale_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/locale_test.cpp DEPS od_app)
