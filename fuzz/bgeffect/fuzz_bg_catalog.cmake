# The background catalogue's document and choice texts, and the OSEG model loader.
# The code under test is compiled into each target, so that libFuzzer sees its coverage.
ondara_fuzz(fuzz_bg_catalog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bg_catalog.cpp ${CMAKE_SOURCE_DIR}/media/bgeffect/catalog.cpp
  DEPS od_bgeffect)
ondara_fuzz(fuzz_bg_oseg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bg_oseg.cpp ${CMAKE_SOURCE_DIR}/media/bgeffect/net_model.cpp
          ${CMAKE_SOURCE_DIR}/media/bgeffect/net_run.cpp)
