# The callback request parser, the setup-code answers and the setup job reader.
foreach(reader CALLBACK SETUP_CODES SETUP_JOB)
  string(TOLOWER ${reader} lower)
  ondara_fuzz(fuzz_signin_${lower} SOURCES ${CMAKE_CURRENT_LIST_DIR}/signin_fuzz.cpp DEPS od_account)
  target_compile_definitions(fuzz_signin_${lower} PRIVATE READ_${reader})
endforeach()
