# What od-relay holds per connection, by role and with 2,000 connections at their limits.
ondara_test(relay_memory_tests LABEL integration SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp DEPS od_net)
add_dependencies(relay_memory_tests od-relay)
