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
  # The package's library carries the FreeType font builder.
  pkg_check_modules(IMGUI_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
  target_link_libraries(od_imgui PUBLIC PkgConfig::IMGUI_FREETYPE)

  # The same renderer built a second time for OpenGL ES 3 (our second rendering
  # path, through EGL), under names of its own so that both fit in one program.
  pkg_check_modules(GLESV2 REQUIRED IMPORTED_TARGET glesv2)
  add_library(od_imgui_gles OBJECT ${IMGUI_BACKEND_SRC}/imgui_impl_opengl3.cpp)
  target_include_directories(od_imgui_gles SYSTEM PRIVATE /usr/include/imgui /usr/include/imgui/backends)
  set(gles_renames IMGUI_IMPL_OPENGL_ES3 ImGui_ImplOpenGL3_Data=ImGui_ImplGles3_Data)
  foreach(fn Init Shutdown NewFrame RenderDrawData CreateFontsTexture DestroyFontsTexture CreateDeviceObjects
             DestroyDeviceObjects GetBackendData SetupRenderState)
    list(APPEND gles_renames ImGui_ImplOpenGL3_${fn}=ImGui_ImplGles3_${fn})
  endforeach()
  target_compile_definitions(od_imgui_gles PRIVATE ${gles_renames})
  target_sources(od_imgui PRIVATE $<TARGET_OBJECTS:od_imgui_gles>)
  target_link_libraries(od_imgui PUBLIC PkgConfig::GLESV2)
endif()
