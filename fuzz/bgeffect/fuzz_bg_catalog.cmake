# The background catalogue's document and choice texts, and the OSEG model loader.
ondara_fuzz(fuzz_bg_catalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bg_catalog.cpp DEPS od_bgeffect)
ondara_fuzz(fuzz_bg_oseg SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bg_oseg.cpp DEPS od_bgeffect)
