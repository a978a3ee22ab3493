/* Replacing the allocator this way is glibc's documented interposition point: every library
 * reaches malloc through the dynamic linker, so these definitions in the executable see them all.
 * The real work stays with glibc's own allocator. */
#include "heap_hooks.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* block);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static int counting;
static long in_use;
static long highest;

/* The benchmarks run in one thread; the relaxed atomics only keep a stray thread from tearing the
 * counters. */
static void note_allocated(void* block) {
    if (block == NULL || !__atomic_load_n(&counting, __ATOMIC_RELAXED)) return;
    long now = __atomic_add_fetch(&in_use, (long)malloc_usable_size(block), __ATOMIC_RELAXED);
    if (now > __atomic_load_n(&highest, __ATOMIC_RELAXED))
        __atomic_store_n(&highest, now, __ATOMIC_RELAXED);
}

/* A block allocated before the start and freed after it lowers the heap in use just the same. */
static void note_freed(void* block) {
    if (block == NULL || !__atomic_load_n(&counting, __ATOMIC_RELAXED)) return;
    __atomic_sub_fetch(&in_use, (long)malloc_usable_size(block), __ATOMIC_RELAXED);
}

void bench_heap_start(void) {
    __atomic_store_n(&in_use, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&highest, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&counting, 1, __ATOMIC_RELAXED);
}

long bench_heap_stop(void) {
    __atomic_store_n(&counting, 0, __ATOMIC_RELAXED);
    return __atomic_load_n(&highest, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
    void* block = __libc_malloc(size);
    note_allocated(block);
    return block;
}

void free(void* block) {
    note_freed(block);
    __libc_free(block);
}

void* calloc(size_t count, size_t size) {
    void* block = __libc_calloc(count, size);
    note_allocated(block);
    return block;
}

void* realloc(void* block, size_t size) {
    long before = block != NULL ? (long)malloc_usable_size(block) : 0;
    void* moved = __libc_realloc(block, size);
    if (__atomic_load_n(&counting, __ATOMIC_RELAXED) && (moved != NULL || size == 0)) {
        __atomic_sub_fetch(&in_use, before, __ATOMIC_RELAXED);
        note_allocated(moved);
    }
    return moved;
}

void* memalign(size_t alignment, size_t size) {
    void* block = __libc_memalign(alignment, size);
    note_allocated(block);
    return block;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == NULL && size != 0) return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(size_t size) {
    void* block = __libc_valloc(size);
    note_allocated(block);
    return block;
}

void* pvalloc(size_t size) {
    void* block = __libc_pvalloc(size);
    note_allocated(block);
    return block;
}
