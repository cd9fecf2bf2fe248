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
# The X server's pointer, keyboard focus and CLIPBOARD are one per display: these
# cases take turns (as ondara_test, plus a resource lock).
add_executable(host_x11_tests ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_input_test.cpp)
target_link_libraries(host_x11_tests PRIVATE od_host GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(host_x11_tests PROPERTIES LABELS x11 RESOURCE_LOCK x11_input_focus_clipboard DISCOVERY_TIMEOUT 60)
