if(NOT TARGET PkgConfig::TEST_SODIUM)
  pkg_check_modules(TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
ondara_test(update_feed_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_feed_test.cpp ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/replace_file_test.cpp ${CMAKE_CURRENT_LIST_DIR}/markers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/apply_update_test.cpp ${CMAKE_CURRENT_LIST_DIR}/window_install_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/version_check_test.cpp ${CMAKE_CURRENT_LIST_DIR}/service_request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tunnel_program_test.cpp ${CMAKE_CURRENT_LIST_DIR}/service_update_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/../security/signing.cpp
  DEPS od_update PkgConfig::TEST_SODIUM)
ondara_test(update_relay_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/releases_relay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../security/signing.cpp
  DEPS od_update PkgConfig::TEST_SODIUM)
add_dependencies(update_relay_tests od-relay)
# The window installs a release for real: the package is a small program recording how it was started.
add_executable(update_record_args ${CMAKE_CURRENT_LIST_DIR}/record_args_main.cpp)
ondara_test(update_window_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_update_x11_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../security/signing.cpp
  DEPS od_update PkgConfig::TEST_SODIUM)
target_compile_definitions(update_window_x11_tests PRIVATE RECORD_ARGS_PROGRAM="$<TARGET_FILE:update_record_args>")
add_dependencies(update_window_x11_tests od-relay ondara update_record_args)
find_package(OpenSSL REQUIRED)
ondara_test(update_tunnel_files_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_job_file_test.cpp
  DEPS od_update OpenSSL::Crypto)
ondara_test(update_tunnel_pending_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_pending_test.cpp DEPS od_update)
if(NOT TARGET PkgConfig::TEST_SQLITE3)
  pkg_check_modules(TEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
endif()
ondara_test(update_pending_relay_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/pending_relay_test.cpp
  DEPS od_update PkgConfig::TEST_SQLITE3)
add_dependencies(update_pending_relay_tests od-relay)
ondara_test(update_tunnel_push_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_check_push_test.cpp
  DEPS od_base)
add_dependencies(update_tunnel_push_tests od-relay ondara)
ondara_test(update_autoenrol_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnel_autoenrol_test.cpp DEPS od_update)
# The service enrols the tunnel by itself: od-relay with its gateway, a headless host, ondara --service, od-tunnel.
# The service installs the tunnel service, which makes its account: /etc is the suite's own.
ondara_test(update_autoenrol_service_tests PRIVATE_ETC LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/autoenrol_service_test.cpp DEPS od_relay od_platform)
add_dependencies(update_autoenrol_service_tests od-relay ondara od-tunnel)
# The service's own update and the tunnel program's update under the real supervisor.
ondara_test(update_service_process_tests PRIVATE_ETC LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_update_process_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../security/signing.cpp
  DEPS od_update od_host PkgConfig::TEST_SODIUM)
target_compile_definitions(update_service_process_tests PRIVATE RECORD_ARGS_PROGRAM="$<TARGET_FILE:update_record_args>")
add_dependencies(update_service_process_tests od-relay ondara od-tunnel update_record_args)
