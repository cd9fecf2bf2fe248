ondara_test(host_registry_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostbar_registry_test.cpp DEPS od_host)
