// Linked into the server of sanitizer builds only. JACK's metadata store
// (Berkeley DB, libdb) keeps what it allocated for a JACK server that went
// away under it (the device tests stop and restart JACK while the server
// runs): the library's own, named by its module, which LeakSanitizer knows
// without a symbolizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdb-5.3.so\n"; }
