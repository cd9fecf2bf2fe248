# The viewer's side of host operations, approvals and log records.
ondara_test(assist_corvo_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/corvo_test.cpp ${CMAKE_CURRENT_LIST_DIR}/step_text_test.cpp DEPS od_assist od_net)
