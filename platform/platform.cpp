namespace platform { int platform_library_anchor() { return 0; } }
