// The process entry only forwards: the `main::` namespace of the program must
// not be visible beside the function ::main.
#include "base/process_end.hpp"

int ondara_entry(int argc, char** argv);

// Returning from main would run the library clean-ups under threads still at work.
int main(int argc, char** argv) { base::end_process(ondara_entry(argc, argv)); }
