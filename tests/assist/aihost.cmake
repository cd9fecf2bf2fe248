# The assistant's command host against the real /bin/sh and real files; the assistant's records.
ondara_test(assist_aihost_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/aihost_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aihost_files_test.cpp ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  DEPS od_aihost od_assist od_net)
