# The codec is compiled into the target itself so that libFuzzer sees its coverage;
# it needs nothing from the other libraries.
ondara_fuzz(fuzz_net_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp ${CMAKE_SOURCE_DIR}/net/codec.cpp)
