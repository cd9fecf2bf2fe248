#pragma once

// The program entry of ondara: start-up and dispatch on the command line.
int ondara_entry(int argc, char** argv);
