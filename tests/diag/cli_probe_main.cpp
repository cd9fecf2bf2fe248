// Kept apart so the program's own `main` namespace never meets ::main.
int probe_main(int argc, char** argv);

int main(int argc, char** argv) { return probe_main(argc, argv); }
