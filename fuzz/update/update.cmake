# The readers come straight from their sources: the update library also carries the tunnel
# program, which this build does not make.
find_package(CURL REQUIRED)
set(fuzz_update_deps od_base od_app od_platform od_security od_net CURL::libcurl)
ondara_fuzz(fuzz_update_feed SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_update_feed.cpp
  ${CMAKE_SOURCE_DIR}/update/release_feed.cpp DEPS ${fuzz_update_deps})
ondara_fuzz(fuzz_update_job_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_update_job_file.cpp
  ${CMAKE_SOURCE_DIR}/update/tunnel_job_file.cpp ${CMAKE_SOURCE_DIR}/update/replace_file.cpp DEPS ${fuzz_update_deps})
ondara_fuzz(fuzz_update_pending SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_update_pending.cpp
  ${CMAKE_SOURCE_DIR}/update/tunnel_pending.cpp DEPS ${fuzz_update_deps})
ondara_fuzz(fuzz_update_pin SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_update_pin.cpp
  ${CMAKE_SOURCE_DIR}/update/tunnel_pin.cpp DEPS ${fuzz_update_deps})
