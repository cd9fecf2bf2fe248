// How an ondara process ends. Detached threads (the runtime, the host loops,
// the followers) may be at work in any library at that moment, so the end runs
// no atexit handler and no static destructor: it flushes what was printed and
// leaves through _exit. Files are already complete (written whole and renamed,
// log lines appended and closed), so nothing else needs to run.
#pragma once

namespace base {

// Flushes standard output and error (C and C++ streams) and ends the process with `code`.
[[noreturn]] void end_process(int code);

}  // namespace base
