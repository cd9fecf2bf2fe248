# The background effect's processor path against a plain alpha blend, and the
# general built-in model with and without the AVX2 kernels.
ondara_bench(bgeffect_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bgeffect_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/gpu_bench.cpp DEPS od_bgeffect od_codec)
