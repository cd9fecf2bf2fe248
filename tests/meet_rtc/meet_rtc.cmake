ondara_test(meet_rtc_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/send_test.cpp ${CMAKE_CURRENT_LIST_DIR}/receive_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp
  DEPS od_meet)
