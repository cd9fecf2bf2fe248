ondara_fuzz(fuzz_contact_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/contact_records_fuzz.cpp DEPS od_contacts)
