# The partner list and TeamViewer list readers, the device-list file splitter and
# the TeamViewer API device reader; all from od_partners.
foreach(reader LISTS CSV API)
  string(TOLOWER ${reader} lower)
  ondara_fuzz(fuzz_partners_${lower} SOURCES ${CMAKE_CURRENT_LIST_DIR}/partners_fuzz.cpp DEPS od_partners)
  target_compile_definitions(fuzz_partners_${lower} PRIVATE READ_${reader})
endforeach()
