ondara_test(layout_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/include_rules_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/header_names_test.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/namespace_map_test.cpp DEPS od_base)
# The link lines come from a configure of the product of its own (cmake --graphviz).
target_compile_definitions(layout_tests PRIVATE ONDARA_CMAKE_COMMAND="${CMAKE_COMMAND}")
