ondara_test(host_xfer_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xfer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
  DEPS od_host)
# The same suite under ThreadSanitizer (the session loop and the user interface reach one
# FileTransfers from two threads), built from the few sources it needs.
if(ONDARA_HAVE_TSAN)
  add_executable(host_xfer_tsan ${CMAKE_CURRENT_LIST_DIR}/xfer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/test_config.cpp
    ${CMAKE_SOURCE_DIR}/app/xfer.cpp ${CMAKE_SOURCE_DIR}/app/xfer_send.cpp
    ${CMAKE_SOURCE_DIR}/app/host_state.cpp
    ${CMAKE_SOURCE_DIR}/platform/known_folders.cpp
    ${CMAKE_SOURCE_DIR}/app/i18n.cpp ${CMAKE_SOURCE_DIR}/app/i18n_literals.cpp ${CMAKE_SOURCE_DIR}/app/i18n_rows.cpp
    ${CMAKE_SOURCE_DIR}/base/clock.cpp ${CMAKE_SOURCE_DIR}/base/files.cpp ${CMAKE_SOURCE_DIR}/base/utf8.cpp
    ${CMAKE_SOURCE_DIR}/base/result.cpp)
  target_compile_options(host_xfer_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(host_xfer_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(host_xfer_tsan PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(host_xfer_tsan TEST_PREFIX tsan. PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endif()
