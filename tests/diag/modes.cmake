# The diagnostic modes as the real program.
ondara_test(diag_modes_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_modes_test.cpp DEPS od_security od_base)
add_dependencies(diag_modes_tests ondara)
ondara_test(diag_modes_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/modes_x11_test.cpp
  DEPS od_host od_app od_security X11 Xi)
add_dependencies(diag_modes_x11_tests ondara od-relay)
ondara_test(diag_audio_modes_tests LABEL audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_modes_test.cpp DEPS od_base)
add_dependencies(diag_audio_modes_tests ondara)
if(NOT TARGET PkgConfig::TEST_SODIUM)
  pkg_check_modules(TEST_SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
ondara_test(diag_update_mode_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_mode_test.cpp ${CMAKE_SOURCE_DIR}/tests/security/signing.cpp
  DEPS od_base PkgConfig::TEST_SODIUM)
add_dependencies(diag_update_mode_tests ondara od-relay)
ondara_test(diag_sync_mode_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_mode_test.cpp
  DEPS od_partners od_net od_base)
add_dependencies(diag_sync_mode_tests ondara od-relay)
ondara_test(diag_meet_media_tests LABEL audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_media_test.cpp DEPS od_base)
add_dependencies(diag_meet_media_tests ondara od-relay)
ondara_test(diag_meet_control_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/meet_control_test.cpp
  DEPS od_base X11)
add_dependencies(diag_meet_control_x11_tests ondara od-relay)
