# Cameras: conversions, frame signal, reader and camera thread against the fake
# device layer, the DirectShow branch against its recording fake, the camera
# list, the camera pipeline with fakes, and the synthetic camera end to end.
ondara_test(media_camera_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetcam_convert_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meetcam_reader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meetcam_camera_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/camdshow_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/meetcam_list_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/campipe_test.cpp
  DEPS od_codec od_bgeffect)
ondara_test(media_frame_signal_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetcam_signal_test.cpp
  DEPS od_codec od_bgeffect)
# The same suite under ThreadSanitizer, built from the few sources it needs.
if(ONDARA_HAVE_TSAN)
  add_executable(media_frame_signal_tsan ${CMAKE_CURRENT_LIST_DIR}/meetcam_signal_test.cpp
    ${CMAKE_SOURCE_DIR}/media/codec/meetcam_signal.cpp ${CMAKE_SOURCE_DIR}/media/bgeffect/frame_slot.cpp)
  target_compile_options(media_frame_signal_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(media_frame_signal_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(media_frame_signal_tsan PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(media_frame_signal_tsan TEST_PREFIX tsan. PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endif()
ondara_test(media_camera_synthetic_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meetcam_synthetic_test.cpp
  DEPS od_codec od_bgeffect)
