# The keyboard hook's X11 layer on a display of its own.
ondara_test(platform_keyhook_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keyhook_x11_test.cpp
  DEPS od_platform X11 Xtst)
