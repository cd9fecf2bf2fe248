ondara_fuzz(fuzz_applink SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_fuzz.cpp DEPS od_service)
