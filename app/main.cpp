// The process entry only forwards: the `main::` namespace of the program must
// not be visible beside the function ::main.
int ondara_entry(int argc, char** argv);

int main(int argc, char** argv) { return ondara_entry(argc, argv); }
