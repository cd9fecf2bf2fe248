// The probes' entry; kept apart because namespace main must not meet ::main.
int probe_entry(int argc, char** argv);
int main(int argc, char** argv) { return probe_entry(argc, argv); }
