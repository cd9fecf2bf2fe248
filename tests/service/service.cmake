ondara_test(service_supervise_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervise_test.cpp DEPS od_service)
# The started service writes out and registers the tunnel service, with its account: /etc is the suite's own.
ondara_test(service_process_tests PRIVATE_ETC LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_process_test.cpp
  DEPS od_host od_service od_platform)
add_dependencies(service_process_tests od-relay ondara)
ondara_test(service_link_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test.cpp DEPS od_service)
ondara_test(service_install_tests PRIVATE_ETC LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_test.cpp
  DEPS od_service od_platform od_relay)
add_dependencies(service_install_tests ondara od-relay od-tunnel)
ondara_test(service_consent_relay_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_relay_test.cpp DEPS od_service)
ondara_test(service_autostart_procs_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart_procs_test.cpp DEPS od_service)
ondara_test(service_tray_tooltip_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_tooltip_test.cpp DEPS od_service)
ondara_test(service_tray_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_x11_test.cpp
  DEPS od_service od_platform)
ondara_test(service_tray_menu_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_menu_test.cpp
  DEPS od_service od_platform)
ondara_test(service_run_as_admin_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_as_admin_test.cpp
  DEPS od_service)
# The set-user-ID stand-in for pkexec that the service commands' elevation runs through.
add_executable(service_pkexec_standin ${CMAKE_CURRENT_LIST_DIR}/pkexec_standin.cpp)
add_dependencies(service_run_as_admin_tests ondara service_pkexec_standin)
# Accounts are made (the tunnel's): /etc is an overlay of the suite's own.
ondara_test(service_unattended_tests PRIVATE_ETC LABEL integration SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/unattended_e2e_test.cpp DEPS od_platform od_relay)
add_dependencies(service_unattended_tests ondara od-relay od-tunnel)
