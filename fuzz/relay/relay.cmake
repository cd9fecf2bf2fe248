find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# The code under test is compiled into each target so the sanitizers see it.
ondara_fuzz(fuzz_relay_msg
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_msg_fuzz.cpp ${CMAKE_SOURCE_DIR}/net/relay_msg.cpp
          ${CMAKE_SOURCE_DIR}/app/json_strict.cpp
  DEPS od_base nlohmann_json::nlohmann_json)
ondara_fuzz(fuzz_relay_hub
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_fuzz.cpp ${CMAKE_SOURCE_DIR}/relay/hub.cpp ${CMAKE_SOURCE_DIR}/relay/store.cpp
          ${CMAKE_SOURCE_DIR}/net/relay_msg.cpp ${CMAKE_SOURCE_DIR}/app/json_strict.cpp
  DEPS od_base nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::SQLITE3)
