ondara_fuzz(fuzz_webpanel SOURCES ${CMAKE_CURRENT_LIST_DIR}/webpanel_fuzz.cpp DEPS od_ui)
