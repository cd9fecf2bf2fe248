// The toolkit's OpenGL 3 renderer built for OpenGL ES 3 under its own names.
#pragma once

struct ImDrawData;

bool ImGui_ImplGles3_Init(const char* glsl_version);
void ImGui_ImplGles3_Shutdown();
void ImGui_ImplGles3_NewFrame();
void ImGui_ImplGles3_RenderDrawData(ImDrawData* draw_data);
