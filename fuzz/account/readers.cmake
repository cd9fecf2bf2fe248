# One target per strict reader of relay answers; the readers come from od_account.
foreach(reader SYNC_REPLY SETUP_INBOX SETUP_CLAIM ORG_STATUS)
  string(TOLOWER ${reader} lower)
  ondara_fuzz(fuzz_account_${lower} SOURCES ${CMAKE_CURRENT_LIST_DIR}/readers_fuzz.cpp DEPS od_account)
  target_compile_definitions(fuzz_account_${lower} PRIVATE READ_${reader})
endforeach()
