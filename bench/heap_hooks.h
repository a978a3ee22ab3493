/* Peak heap use of a stretch of code: the bench binary replaces the allocator's entry points with
 * counting ones, so allocations made by the library, JsonCpp, OpenSSL and the C++ runtime are all
 * seen. */
#ifndef QELMTLS_BENCH_HEAP_HOOKS_H
#define QELMTLS_BENCH_HEAP_HOOKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts counting from the heap in use now. */
void bench_heap_start(void);
/* Stops counting; the result is the highest heap in use since the start, less what was in use at
 * the start, in bytes of usable block size. */
long bench_heap_stop(void);

#ifdef __cplusplus
}
#endif

#endif
