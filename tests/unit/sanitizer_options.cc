// The unit binary's sanitizer defaults, so that it passes run by hand as it
// does under ctest (whose presets set the same). Death tests end their child
// through a fatal error with the tables of the process still allocated, as a
// real run ends; the leak check would report those records at that exit.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
