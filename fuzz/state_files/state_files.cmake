ondara_fuzz(fuzz_state_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_files_fuzz.cpp DEPS od_host od_app)
