# The viewer's side of host operations, approvals and log records.
ondara_test(assist_corvo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/corvo_test.cpp ${CMAKE_CURRENT_LIST_DIR}/step_text_test.cpp DEPS od_assist od_net od_viewer_session)
# The step loop and the input actions with scripted answers, a fake clock and the session's real queue.
ondara_test(assist_run_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/step_loop_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_actions_test.cpp DEPS od_assist od_net od_viewer_session turbojpeg)
# od-relay with a step script, `ondara --headless` on the test display, the viewer session and step loop in the test.
ondara_test(assist_e2e_tests LABEL x11 SOURCES ${CMAKE_CURRENT_LIST_DIR}/assist_e2e_test.cpp
  DEPS od_assist od_net od_viewer_session od_app sqlite3)
add_dependencies(assist_e2e_tests od-relay ondara)
