find_package(nlohmann_json REQUIRED)
ondara_bench(bench_contact_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/contact_cache_bench.cpp DEPS od_contacts nlohmann_json::nlohmann_json)
