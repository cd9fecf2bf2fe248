# A probe that starts a helper through each kind of spawn site of the product.
add_executable(platform_spawn_sites_probe ${CMAKE_CURRENT_LIST_DIR}/spawn_sites_probe.cpp
  ${CMAKE_SOURCE_DIR}/tests/app/gui_probe_main.cpp)
target_link_libraries(platform_spawn_sites_probe PRIVATE od_service od_update od_partners od_host od_app od_platform)
ondara_test(platform_spawn_sites_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/spawn_sites_test.cpp
  DEPS od_base)
target_compile_definitions(platform_spawn_sites_tests PRIVATE SPAWN_SITES_PROBE="$<TARGET_FILE:platform_spawn_sites_probe>")
add_dependencies(platform_spawn_sites_tests platform_spawn_sites_probe)
