ondara_test(host_unit_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/injector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_sync_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pointer_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_modes_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_limits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_gate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vk_keysyms_test.cpp
  DEPS od_host)
ondara_test(host_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_server_gone_test.cpp DEPS od_host)
