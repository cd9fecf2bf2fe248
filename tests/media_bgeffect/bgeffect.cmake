# Background pictures and looping background videos (clips written by the test with libavformat + x264).
pkg_check_modules(BGTEST_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
ondara_test(media_bgeffect_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bgvideo_test.cpp
  DEPS od_bgeffect od_codec PkgConfig::BGTEST_AV)
# Pixel maths of the effect: tuning, cropping, view alpha, blur, blend, mirror, mask refinement.
ondara_test(media_bgeffect_compose_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compose_test.cpp ${CMAKE_CURRENT_LIST_DIR}/compose_kernels_test.cpp
  DEPS od_bgeffect)
# The references evaluate the formulas in their written order, as the effect does.
target_compile_options(media_bgeffect_compose_tests PRIVATE -ffp-contract=off)
# Segmentation models: loader errors from crafted files, inference against a slow reference.
ondara_test(media_bgeffect_net_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_model_test.cpp
  DEPS od_bgeffect)
# The mask thread on a manual clock and the built-in worker.
ondara_test(media_bgeffect_worker_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_test.cpp
  DEPS od_bgeffect od_codec)
# The two built-in person models: structure, sizes and buffers, and the person in photographs.
ondara_test(media_bgeffect_builtin_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/builtin_models_test.cpp
  DEPS od_bgeffect od_codec)
# Motion of the person between a mask's picture and later pictures.
ondara_test(media_bgeffect_motion_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motion_test.cpp
  DEPS od_bgeffect)
# Our BMP reader for background pictures.
ondara_test(media_bgeffect_bmp_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bmp_test.cpp
  DEPS od_bgeffect od_codec)
# Catalogue document, choice texts, file names, the effect's settings and model loading.
ondara_test(media_bgeffect_catalog_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalog_test.cpp
  DEPS od_bgeffect)
# Catalogue, choice and downloads against od-relay on loopback.
ondara_test(media_bgeffect_relay_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalog_relay_test.cpp
  DEPS od_bgeffect od_codec od_net PkgConfig::BGTEST_AV)
add_dependencies(media_bgeffect_relay_tests od-relay)
# The graphics-card set-up: adapter choice, failure texts, this machine's adapters.
ondara_test(media_bgeffect_gpu_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_setup_test.cpp
  DEPS od_bgeffect)
# The card's kernels on this machine's Vulkan adapter under the validation layer, against the processor.
ondara_test(media_bgeffect_gpu_kernel_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_kernels_test.cpp
  DEPS od_bgeffect od_codec)
# A composed picture wakes a GLFW window waiting for events (Xvfb).
pkg_check_modules(BGTEST_GLFW REQUIRED IMPORTED_TARGET glfw3)
ondara_test(media_bgeffect_x11_tests LABEL x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/repaint_x11_test.cpp
  DEPS od_bgeffect od_codec PkgConfig::BGTEST_GLFW)
# The whole worker with catalogue backgrounds from od-relay on loopback, fed through its feed.
ondara_test(media_bgeffect_worker_relay_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_relay_test.cpp
  DEPS od_bgeffect od_codec PkgConfig::BGTEST_AV)
add_dependencies(media_bgeffect_worker_relay_tests od-relay)
# The whole worker on this machine's Vulkan adapter under the validation layer, against the processor path.
ondara_test(media_bgeffect_worker_card_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/worker_card_test.cpp
  DEPS od_bgeffect od_codec)
# The built-in person models against the networks' own runtime in headless Chromium.
ondara_test(media_bgeffect_person_reference_tests LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/person_reference_test.cpp
  DEPS ondara_test_http od_bgeffect od_codec)
# The converter of the person networks (Python, standard library only).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME tflite_to_oseg_tests COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/tflite_to_oseg_test.py)
set_tests_properties(tflite_to_oseg_tests PROPERTIES LABELS unit)
