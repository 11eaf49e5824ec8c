/* An allocation counter to preload into a program under measurement:

       ALLOC_COUNT_FILE=/tmp/counts LD_PRELOAD=build/bench/peers/alloc_count/libbench_alloc_count.so
   prog

   It counts the calls of malloc, calloc, realloc, free, the aligned allocations and C++'s
   operator new and delete (every variant; tcmalloc and libstdc++ export their own, which do not
   go through malloc), and forwards each call to the allocator that comes next (dlsym RTLD_NEXT).
   The counters live in ALLOC_COUNT_FILE, mapped shared: a reader takes them at any time without
   signalling the program (bench/peers/cost.py reads them at the start and end of its window).
   The file holds 8 little-endian uint64: a magic "ALLOCCNT", allocations (malloc, calloc,
   aligned, new), frees (free, delete), reallocs, bytes asked for, then news, deletes and mallocs
   on their own. Without ALLOC_COUNT_FILE the counts go to stderr at exit.

   Threads: the counters are updated with relaxed atomic adds from any thread. A call made while
   dlsym resolves the next allocator (it may allocate) is served from a small static arena. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { MAGIC, ALLOCS, FREES, REALLOCS, BYTES, NEWS, DELETES, MALLOCS, NCOUNTS };

static uint64_t local_counts[NCOUNTS];
static uint64_t* counts = local_counts;
/* Set while an operator new or delete runs: the malloc or free it may call is not counted again. */
static __thread int inside;

static void add(int what, uint64_t n) {
  __atomic_fetch_add(&counts[what], n, __ATOMIC_RELAXED);
}

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static int (*next_memalign)(void**, size_t, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);
static void* (*next_new)(size_t);
static void* (*next_new_a)(size_t);
static void* (*next_new_nt)(size_t, const void*);
static void* (*next_new_a_nt)(size_t, const void*);
static void* (*next_new_al)(size_t, size_t);
static void* (*next_new_a_al)(size_t, size_t);
static void (*next_delete)(void*);
static void (*next_delete_a)(void*);
static void (*next_delete_al)(void*, size_t);
static void (*next_delete_a_al)(void*, size_t);

static char arena[1 << 16];
static size_t arena_used;
static volatile int resolving; /* read by the calls dlsym makes back into us */

static void* arena_alloc(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if (arena_used + n > sizeof arena) return NULL;
  void* p = arena + arena_used;
  arena_used += n;
  return p;
}
static int in_arena(void* p) {
  return (char*)p >= arena && (char*)p < arena + sizeof arena;
}

#define NEXT(var, name) var = (__typeof__(var))dlsym(RTLD_NEXT, name)

static void resolve(void) {
  if (next_malloc || resolving) return;
  resolving = 1;
  NEXT(next_calloc, "calloc");
  NEXT(next_realloc, "realloc");
  NEXT(next_free, "free");
  NEXT(next_memalign, "posix_memalign");
  NEXT(next_aligned_alloc, "aligned_alloc");
  NEXT(next_new, "_Znwm");
  NEXT(next_new_a, "_Znam");
  NEXT(next_new_nt, "_ZnwmRKSt9nothrow_t");
  NEXT(next_new_a_nt, "_ZnamRKSt9nothrow_t");
  NEXT(next_new_al, "_ZnwmSt11align_val_t");
  NEXT(next_new_a_al, "_ZnamSt11align_val_t");
  NEXT(next_delete, "_ZdlPv");
  NEXT(next_delete_a, "_ZdaPv");
  NEXT(next_delete_al, "_ZdlPvSt11align_val_t");
  NEXT(next_delete_a_al, "_ZdaPvSt11align_val_t");
  NEXT(next_malloc, "malloc");
  resolving = 0;
}

__attribute__((constructor)) static void map_counts(void) {
  resolve();
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (!path || !*path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof local_counts) == 0) {
    void* m = mmap(NULL, sizeof local_counts, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      memcpy(m, local_counts, sizeof local_counts);
      memcpy(m, "ALLOCCNT", 8);
      counts = (uint64_t*)m;
    }
  }
  close(fd);
}

__attribute__((destructor)) static void report(void) {
  if (counts != local_counts) return;
  char line[200];
  int n =
      snprintf(line, sizeof line, "alloc_count: allocs %llu frees %llu reallocs %llu bytes %llu\n",
               (unsigned long long)counts[ALLOCS], (unsigned long long)counts[FREES],
               (unsigned long long)counts[REALLOCS], (unsigned long long)counts[BYTES]);
  if (n > 0) (void)!write(2, line, (size_t)n);
}

void* malloc(size_t n) {
  resolve();
  if (!next_malloc) return arena_alloc(n);
  if (!inside) {
    add(ALLOCS, 1);
    add(MALLOCS, 1);
    add(BYTES, n);
  }
  return next_malloc(n);
}

void* calloc(size_t k, size_t n) {
  resolve();
  if (!next_calloc) return arena_alloc(k * n); /* static storage: zeroed */
  if (!inside) {
    add(ALLOCS, 1);
    add(MALLOCS, 1);
    add(BYTES, k * n);
  }
  return next_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  resolve();
  if (in_arena(p) || !next_realloc) {
    void* q = malloc(n);
    size_t left = (size_t)(arena + sizeof arena - (char*)p);
    if (q && p) memcpy(q, p, n < left ? n : left);
    return q;
  }
  if (!inside) {
    add(REALLOCS, 1);
    add(BYTES, n);
  }
  return next_realloc(p, n);
}

void free(void* p) {
  if (!p || in_arena(p)) return;
  resolve();
  if (!inside) add(FREES, 1);
  next_free(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
  resolve();
  if (!inside) {
    add(ALLOCS, 1);
    add(BYTES, n);
  }
  return next_memalign(out, align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  resolve();
  if (!inside) {
    add(ALLOCS, 1);
    add(BYTES, n);
  }
  return next_aligned_alloc(align, n);
}

/* operator new and delete by their mangled names: this file is C. */
#define COUNT_NEW(n) \
  do {               \
    resolve();       \
    add(ALLOCS, 1);  \
    add(NEWS, 1);    \
    add(BYTES, (n)); \
  } while (0)
#define COUNT_DELETE(p) \
  do {                  \
    if (!(p)) return;   \
    resolve();          \
    add(FREES, 1);      \
    add(DELETES, 1);    \
  } while (0)
#define CALL(expr) \
  inside++;        \
  expr;            \
  inside--

void* _Znwm(size_t n) {
  COUNT_NEW(n);
  void* p;
  CALL(p = next_new(n));
  return p;
}
void* _Znam(size_t n) {
  COUNT_NEW(n);
  void* p;
  CALL(p = next_new_a(n));
  return p;
}
void* _ZnwmRKSt9nothrow_t(size_t n, const void* t) {
  COUNT_NEW(n);
  void* p;
  CALL(p = next_new_nt(n, t));
  return p;
}
void* _ZnamRKSt9nothrow_t(size_t n, const void* t) {
  COUNT_NEW(n);
  void* p;
  CALL(p = next_new_a_nt(n, t));
  return p;
}
void* _ZnwmSt11align_val_t(size_t n, size_t al) {
  COUNT_NEW(n);
  void* p;
  CALL(p = next_new_al(n, al));
  return p;
}
void* _ZnamSt11align_val_t(size_t n, size_t al) {
  COUNT_NEW(n);
  void* p;
  CALL(p = next_new_a_al(n, al));
  return p;
}
void _ZdlPv(void* p) {
  COUNT_DELETE(p);
  CALL(next_delete(p));
}
void _ZdaPv(void* p) {
  COUNT_DELETE(p);
  CALL(next_delete_a(p));
}
/* Sized deletes go to the unsized ones: every allocator takes those. */
void _ZdlPvm(void* p, size_t n) {
  (void)n;
  COUNT_DELETE(p);
  CALL(next_delete(p));
}
void _ZdaPvm(void* p, size_t n) {
  (void)n;
  COUNT_DELETE(p);
  CALL(next_delete_a(p));
}
void _ZdlPvSt11align_val_t(void* p, size_t al) {
  COUNT_DELETE(p);
  CALL(next_delete_al(p, al));
}
void _ZdaPvSt11align_val_t(void* p, size_t al) {
  COUNT_DELETE(p);
  CALL(next_delete_a_al(p, al));
}
void _ZdlPvmSt11align_val_t(void* p, size_t n, size_t al) {
  (void)n;
  COUNT_DELETE(p);
  CALL(next_delete_al(p, al));
}
void _ZdaPvmSt11align_val_t(void* p, size_t n, size_t al) {
  (void)n;
  COUNT_DELETE(p);
  CALL(next_delete_a_al(p, al));
}
