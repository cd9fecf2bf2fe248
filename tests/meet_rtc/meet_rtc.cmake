ondara_test(meet_rtc_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/send_test.cpp ${CMAKE_CURRENT_LIST_DIR}/receive_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/impair_test.cpp
  DEPS od_meet)
ondara_test(meet_rtc_cli_tests SERIAL LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_media_test.cpp
  DEPS od_meet od_net)
add_dependencies(meet_rtc_cli_tests od-relay ondara)
ondara_test(meet_rtc_shaper_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shaper_test.cpp
  DEPS od_meet)
