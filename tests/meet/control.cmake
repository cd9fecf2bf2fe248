# In-meeting control: the controller's mapping, the controlled PC's control thread,
# grants and requests.
ondara_test(meet_control_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fern_test.cpp ${CMAKE_CURRENT_LIST_DIR}/steuer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ticket_seal_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_test.cpp
  DEPS od_meet od_host)
ondara_test(meet_share_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/share_capture_test.cpp ${CMAKE_CURRENT_LIST_DIR}/share_test.cpp
  DEPS od_meet od_host od_codec)
