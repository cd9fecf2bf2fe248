ondara_test(ui_org_page_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_page_test.cpp DEPS od_ui)
