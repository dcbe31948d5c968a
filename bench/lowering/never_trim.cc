// Linked into entry_bench_never_trim: a malloc_trim that hands nothing back,
// so that the entry points run as if they never gave memory back.
#include <malloc.h>

#include <cstddef>

extern "C" int malloc_trim(std::size_t /*pad*/) noexcept { return 0; }
