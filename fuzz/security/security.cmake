# Every parser of outside input in the security library. clang 14 cannot compile
# libstdc++ 12's std::expected (base::Result); clang 16 can once the concepts level is raised:
#   cmake -S . -B build-fuzz -G Ninja -DONDARA_FUZZ=ON -DONDARA_TESTS=OFF -DONDARA_BENCH=OFF \
#     -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
#     "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined"
foreach(target handshake_msg session_frame org_ticket sealed_text meet_media meet_tickets tunnel_feed)
  ondara_fuzz(fuzz_${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp DEPS od_security)
endforeach()
