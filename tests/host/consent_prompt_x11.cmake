ondara_test(host_consent_prompt_x11_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/consent_prompt_x11_test.cpp
  DEPS od_host X11)
add_dependencies(host_consent_prompt_x11_tests ondara)
