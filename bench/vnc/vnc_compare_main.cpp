// Apart from vnc_compare.cpp, whose headers declare a namespace named main.
int vnc_compare_main(int argc, char** argv);

int main(int argc, char** argv) { return vnc_compare_main(argc, argv); }
