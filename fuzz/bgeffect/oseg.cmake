# The segmentation model loader and runner on arbitrary files.
ondara_fuzz(fuzz_bgeffect_oseg SOURCES ${CMAKE_CURRENT_LIST_DIR}/oseg_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/media/bgeffect/net_model.cpp ${CMAKE_SOURCE_DIR}/media/bgeffect/net_run.cpp)
