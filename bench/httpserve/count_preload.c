// Counts a process's allocations (malloc, calloc, realloc, aligned) and
// pthread_mutex_lock calls; appends "alloc N lock N bytes N" to $COUNT_FILE
// (else stderr) at exit. Loaded with LD_PRELOAD by conn_cost.sh.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <stdatomic.h>
// Puts its own allocation functions and pthread_mutex_lock in front of the C library's, counts
// each call and passes it on. The allocators forward to glibc's __libc_ entry points, which avoids
// a symbol lookup that could itself allocate. The totals are written once, by an exit handler
// registered at load.
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static atomic_long n_alloc, n_lock, n_bytes;
// Only malloc adds to the byte total; the other allocators add to the call count alone.
void* malloc(size_t n) { atomic_fetch_add_explicit(&n_alloc, 1, memory_order_relaxed); atomic_fetch_add_explicit(&n_bytes, n, memory_order_relaxed); return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { atomic_fetch_add_explicit(&n_alloc, 1, memory_order_relaxed); return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { atomic_fetch_add_explicit(&n_alloc, 1, memory_order_relaxed); return __libc_realloc(p, n); }
int posix_memalign(void** p, size_t a, size_t n) { atomic_fetch_add_explicit(&n_alloc, 1, memory_order_relaxed); *p = __libc_memalign(a, n); return *p ? 0 : 12; }
void* aligned_alloc(size_t a, size_t n) { atomic_fetch_add_explicit(&n_alloc, 1, memory_order_relaxed); return __libc_memalign(a, n); }
static int (*real_lock)(pthread_mutex_t*);
int pthread_mutex_lock(pthread_mutex_t* m) {
  // RTLD_NEXT skips this library's own definition, which would otherwise call itself without end.
  if (!real_lock) real_lock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
  atomic_fetch_add_explicit(&n_lock, 1, memory_order_relaxed);
  return real_lock(m);
}
static void dump(void) {
  const char* f = getenv("COUNT_FILE");
  char buf[128];
  // The totals are read before fopen, so its own allocations stay out of the line.
  int len = snprintf(buf, sizeof buf, "alloc %ld lock %ld bytes %ld\n", atomic_load(&n_alloc), atomic_load(&n_lock), atomic_load(&n_bytes));
  FILE* o = f ? fopen(f, "a") : NULL;
  if (o) { fputs(buf, o); fclose(o); } else write(2, buf, len);
}
// Runs on normal exit only; a process ended by _exit or a signal writes nothing.
__attribute__((constructor)) static void init(void) { atexit(dump); }
