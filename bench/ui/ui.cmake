ondara_bench(ui_mainwin_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainwin_bench.cpp DEPS od_ui)
