ondara_test(app_gui_start_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_start_test.cpp DEPS od_ui od_app)
target_compile_definitions(app_gui_start_tests PRIVATE GUARD_PROBE="$<TARGET_FILE:app_guard_probe>")
add_dependencies(app_gui_start_tests app_guard_probe)
