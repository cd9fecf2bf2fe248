ondara_fuzz(fuzz_assist_aihost SOURCES ${CMAKE_CURRENT_LIST_DIR}/aihost_fuzz.cpp DEPS od_aihost)
ondara_fuzz(fuzz_assist_step_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/step_answer_fuzz.cpp DEPS od_assist)
