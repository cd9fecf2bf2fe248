ondara_test(app_webpanel_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/webpanel_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webpanel_loader_test.cpp DEPS od_app)
