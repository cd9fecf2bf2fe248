# The codec is compiled into the target itself so that libFuzzer sees its coverage;
# it needs nothing from the other libraries.
ondara_fuzz(net_codec_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_SOURCE_DIR}/net/codec.cpp)
