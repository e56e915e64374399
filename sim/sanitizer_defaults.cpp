// Built into every program of the sanitizer tree that links the virtual brick. The CPU engine
// (a system library, not built with the sanitizers) keeps a small block per mapped memory
// region after the engine is closed; the leak checker is not to report what we cannot free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
// Quietly: the command-line tests expect nothing on standard error from a clean run.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
