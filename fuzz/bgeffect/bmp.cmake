# The BMP reader on arbitrary files.
ondara_fuzz(fuzz_bgeffect_bmp SOURCES ${CMAKE_CURRENT_LIST_DIR}/bmp_fuzz.cpp ${CMAKE_SOURCE_DIR}/media/bgeffect/bmp.cpp)
