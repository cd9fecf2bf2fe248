ondara_test(media_codec_tests LABEL unit SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/colour_convert_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/damage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/damage_tracker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gpu_scaler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/band_pool_test.cpp
  DEPS od_codec)
