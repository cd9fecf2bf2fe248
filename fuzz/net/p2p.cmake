# The direct path's sources are compiled into the target (as the codec's are), so
# the target does not need the whole net library; the libraries below build with clang.
set(p2p_fuzz_net_sources p2p_endpoint p2p_packet p2p_reassembly p2p_history stun runtime)
list(TRANSFORM p2p_fuzz_net_sources PREPEND ${CMAKE_SOURCE_DIR}/net/)
list(TRANSFORM p2p_fuzz_net_sources APPEND .cpp)
find_package(Boost 1.81 REQUIRED)
ondara_fuzz(fuzz_p2p SOURCES ${CMAKE_CURRENT_LIST_DIR}/p2p_fuzz.cpp ${p2p_fuzz_net_sources}
  DEPS od_app od_security od_base Boost::headers Threads::Threads)
