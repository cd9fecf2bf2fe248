ondara_test(host_session_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_auth_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_dispatch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/testhost_test.cpp
  DEPS od_host od_net od_security)
