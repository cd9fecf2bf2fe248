ondara_test(security_store_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sealed_text_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meet_ticket_test.cpp
  DEPS od_security)
ondara_test(security_crypto_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_cipher_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meet_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/exchange_test.cpp
  DEPS od_security)
pkg_check_modules(TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
ondara_test(security_signed_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/org_ticket_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tunnel_release_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signing.cpp
  DEPS od_security PkgConfig::TEST_SODIUM)
