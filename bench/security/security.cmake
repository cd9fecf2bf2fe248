find_package(OpenSSL REQUIRED)
ondara_bench(bench_session_cipher SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_cipher_bench.cpp DEPS od_security OpenSSL::Crypto)
