# Background pictures and looping background videos (clips written by the test with libavformat + x264).
pkg_check_modules(BGTEST_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
ondara_test(media_bgeffect_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bgvideo_test.cpp
  DEPS od_bgeffect od_codec PkgConfig::BGTEST_AV)
