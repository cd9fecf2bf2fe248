ondara_test(host_password_wire_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/password_wire_test.cpp
  DEPS od_host od_app od_net od_security)
