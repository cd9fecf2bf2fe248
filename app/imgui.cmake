# Dear ImGui from the Debian package: the core from its library, the GLFW and
# OpenGL 3 backends compiled from the sources the package installs.
if(NOT TARGET od_imgui)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
  find_package(OpenGL REQUIRED)
  find_path(IMGUI_BACKEND_SRC imgui_impl_opengl3.cpp
    PATHS /usr/share/imgui/backends /usr/share/doc/libimgui-dev/examples/backends NO_DEFAULT_PATH REQUIRED)
  add_library(od_imgui STATIC ${IMGUI_BACKEND_SRC}/imgui_impl_glfw.cpp ${IMGUI_BACKEND_SRC}/imgui_impl_opengl3.cpp)
  set_source_files_properties(${IMGUI_BACKEND_SRC}/imgui_impl_glfw.cpp ${IMGUI_BACKEND_SRC}/imgui_impl_opengl3.cpp
    PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(od_imgui SYSTEM PUBLIC /usr/include/imgui /usr/include/imgui/backends)
  target_link_libraries(od_imgui PUBLIC PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})
endif()
