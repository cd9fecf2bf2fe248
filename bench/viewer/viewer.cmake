# The session window's picture upload against a bare texture update, and the session frame.
ondara_bench(viewer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/texture_bench.cpp DEPS od_viewer od_imgui)
