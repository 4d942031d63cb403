// Deliberately wrong modules that the ELF check must refuse: one exports a
// third function, one needs a library beyond the C++ runtime.
#define COUNTEREXAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(COUNTEREXAMPLE_DEP)
COUNTEREXAMPLE_EXPORT int CounterexampleHelper() { return 7; }
#else

#if defined(COUNTEREXAMPLE_EXTRA_NEEDED)
extern "C" int CounterexampleHelper();
// Called, so that the link keeps the dependency.
COUNTEREXAMPLE_EXPORT void* NewPlugIn() { return CounterexampleHelper() == 7 ? nullptr : nullptr; }
#else
COUNTEREXAMPLE_EXPORT void* NewPlugIn() { return nullptr; }
#endif
COUNTEREXAMPLE_EXPORT void DeletePlugIn(void*) {}

#if defined(COUNTEREXAMPLE_EXTRA_EXPORT)
COUNTEREXAMPLE_EXPORT int CounterexampleExtraExport() { return 1; }
#endif

#endif
