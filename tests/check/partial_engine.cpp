// An engine library with only ZantrelInit and ZantrelShutdown of the six entry points.  For
// zantrel_check's tests only.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int ZantrelInit(int, int, const char*, int* count) { return *count = 0, 22004; }
EXPORT int ZantrelShutdown() { return 20002; }
