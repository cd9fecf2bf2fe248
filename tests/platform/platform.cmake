ondara_test(platform_store_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/data_protection_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/known_folders_test.cpp
  DEPS od_platform)
