// A loadable shared library that exports something, but not the two entry
// points: the host must refuse it by name.
extern "C" __attribute__((visibility("default"))) int CcdhostTestNotAnEntryPoint() { return 42; }
