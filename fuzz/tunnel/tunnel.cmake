find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
# The code under test is compiled into each target so the sanitizers see it.
file(GLOB tunnel_config_sources ${CMAKE_SOURCE_DIR}/tunnel/config/*.cpp)
set(tunnel_fuzz_defs OD_TUNNEL_GATEWAY_PINS="" OD_TUNNEL_GATEWAYS="gw1.example:443,gw2.example:443")
ondara_fuzz(fuzz_tunnel_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp ${CMAKE_SOURCE_DIR}/tunnel/config/config.cpp
          ${CMAKE_SOURCE_DIR}/tunnel/config/strict_json.cpp ${CMAKE_SOURCE_DIR}/tunnel/proto/pin.cpp
          ${CMAKE_SOURCE_DIR}/platform/known_folders.cpp
  DEPS od_base nlohmann_json::nlohmann_json OpenSSL::Crypto)
target_compile_definitions(fuzz_tunnel_config PRIVATE ${tunnel_fuzz_defs})
ondara_fuzz(fuzz_tunnel_allow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/allow_fuzz.cpp ${tunnel_config_sources} ${CMAKE_SOURCE_DIR}/tunnel/proto/pin.cpp
          ${CMAKE_SOURCE_DIR}/relay/tunnel_sign.cpp
  DEPS od_tunnel_proto od_security od_net od_platform od_base nlohmann_json::nlohmann_json OpenSSL::Crypto CURL::libcurl)
target_compile_definitions(fuzz_tunnel_allow PRIVATE ${tunnel_fuzz_defs})
ondara_fuzz(fuzz_tunnel_relay_api
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_api_fuzz.cpp ${CMAKE_SOURCE_DIR}/relay/tunnel_api.cpp
          ${CMAKE_SOURCE_DIR}/relay/tunnel_store.cpp ${CMAKE_SOURCE_DIR}/relay/tunnel_sign.cpp
  DEPS od_security od_base nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::SQLITE3)

ondara_fuzz(fuzz_tunnel_wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_fuzz.cpp ${CMAKE_SOURCE_DIR}/tunnel/proto/handshake.cpp
          ${CMAKE_SOURCE_DIR}/tunnel/proto/yamux_frame.cpp
          ${CMAKE_SOURCE_DIR}/tunnel/proto/yamux_session.cpp
          ${CMAKE_SOURCE_DIR}/tunnel/proto/stream_request.cpp
  DEPS od_base)
