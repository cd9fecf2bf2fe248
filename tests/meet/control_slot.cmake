ondara_test(meet_control_slot_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_slot_test.cpp DEPS Threads::Threads)
