#include "swapi/swmem.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "swapi/swlog.h"
#include "swapi/swmutex.h"

// Every header lives inside the caller's buffer, so after creation the pool
// never asks the system for memory.
struct sw_mem_block {
  char srcFile[260];
  int srcLine;
  int size;
  sw_mem_block* next;
};

struct sw_mem {
  uintptr_t dataStart;
  int dataSize;
  int alignment;
  sw_mutex_t* lock;
  sw_mem_block* first;
  sw_mem_block* searchFrom;  // gaps in front of it are all smaller than one alignment unit
  sw_mem_block* last;
  int peakUsed;
};

extern "C" {
sw_mem_t* g_hSwHeap = nullptr;
}

namespace {

constexpr size_t kFileChars = sizeof(sw_mem_block::srcFile) - 1;

uintptr_t alignUp(uintptr_t v, uintptr_t a) { return (v + a - 1) & ~(a - 1); }

// Headers hold pointers and ints: below their natural alignment they would be
// misaligned (a bus error on some ARM loads), so they never sit on less.
uintptr_t headerAlign(int alignment) {
  constexpr uintptr_t kNatural =
      alignof(sw_mem_block) > alignof(sw_mem) ? alignof(sw_mem_block) : alignof(sw_mem);
  auto a = static_cast<uintptr_t>(alignment);
  return a > kNatural ? a : kNatural;
}

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// User address of a block whose header starts at `header`.
uintptr_t userOf(const sw_mem_t* pool, uintptr_t header) {
  return alignUp(header + sizeof(sw_mem_block), static_cast<uintptr_t>(pool->alignment));
}

uintptr_t userOf(const sw_mem_t* pool, const sw_mem_block* b) { return userOf(pool, addr(b)); }

// Where the header of a block placed right behind `b` starts.
uintptr_t headerBehind(const sw_mem_t* pool, const sw_mem_block* b) {
  return alignUp(userOf(pool, b) + static_cast<uintptr_t>(b->size), headerAlign(pool->alignment));
}

uintptr_t dataEnd(const sw_mem_t* pool) {
  return pool->dataStart + static_cast<uintptr_t>(static_cast<intptr_t>(pool->dataSize));
}

// Room for user bytes between a block header placed at `header` and `limit`.
// Compared as unsigned addresses: on a 32-bit board a pool may straddle
// 0x80000000, where the addresses as signed numbers change sign.
intptr_t roomBetween(const sw_mem_t* pool, uintptr_t header, uintptr_t limit) {
  uintptr_t user = userOf(pool, header);
  if (limit >= user) return static_cast<intptr_t>(limit - user);
  return -static_cast<intptr_t>(user - limit);
}

sw_mem_block* placeBlock(uintptr_t header, int size, const char* file, int line) {
  auto* b = reinterpret_cast<sw_mem_block*>(header);
  std::memset(b, 0, sizeof *b);
  if (file != nullptr) {
    std::strncpy(b->srcFile, file, kFileChars);
    b->srcLine = line;
  }
  b->size = size;
  return b;
}

// Finds room for `size` bytes and links a new block there; null when full.
sw_mem_block* allocLocked(sw_mem_t* pool, int size, const char* file, int line) {
  // Behind the last block first: the common case in a pool that is not reused.
  uintptr_t candidate = pool->last ? headerBehind(pool, pool->last) : pool->dataStart;
  if (roomBetween(pool, candidate, dataEnd(pool)) >= size) {
    sw_mem_block* b = placeBlock(candidate, size, file, line);
    if (pool->last)
      pool->last->next = b;
    else
      pool->first = b;
    pool->last = b;
    return b;
  }

  // First fit over the gaps.
  intptr_t gap = 0;
  sw_mem_block* cur = pool->searchFrom;
  bool frontTight = true;  // every gap seen so far is below one alignment unit
  if (cur == nullptr) {
    if (pool->first == nullptr) return nullptr;
    gap = roomBetween(pool, pool->dataStart, addr(pool->first));
    if (gap >= size) {
      sw_mem_block* b = placeBlock(pool->dataStart, size, file, line);
      b->next = pool->first;
      pool->first = b;
      pool->searchFrom = b;
      return b;
    }
    cur = pool->first;
    frontTight = gap < pool->alignment;
  }
  for (; cur->next != nullptr; cur = cur->next) {
    if (frontTight) pool->searchFrom = cur;
    uintptr_t header = headerBehind(pool, cur);
    gap = roomBetween(pool, header, addr(cur->next));
    if (gap >= size) {
      sw_mem_block* b = placeBlock(header, size, file, line);
      b->next = cur->next;
      cur->next = b;
      return b;
    }
    if (gap >= pool->alignment) frontTight = false;
  }
  return nullptr;
}

// The live block whose user address is `p` and the block in front of it.
sw_mem_block* findLocked(sw_mem_t* pool, const void* p, sw_mem_block** prevOut) {
  sw_mem_block* prev = nullptr;
  for (sw_mem_block* b = pool->first; b != nullptr; prev = b, b = b->next) {
    if (userOf(pool, b) == addr(p)) {
      if (prevOut) *prevOut = prev;
      return b;
    }
  }
  return nullptr;
}

const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

}  // namespace

extern "C" {

sw_mem_t* sw_mem_create(void* buffer, int size, int alignment) {
  if (buffer == nullptr || size < 1 || alignment < 1 || (alignment & (alignment - 1)) != 0)
    return nullptr;
  uintptr_t begin = addr(buffer);
  uintptr_t end = begin + static_cast<uintptr_t>(size);
  uintptr_t at = alignUp(begin, headerAlign(alignment));
  // The header itself must lie inside the caller's buffer.
  if (at < begin || at + sizeof(sw_mem) > end) return nullptr;
  auto* pool = reinterpret_cast<sw_mem_t*>(at);
  std::memset(pool, 0, sizeof *pool);
  pool->alignment = alignment;
  pool->dataStart = alignUp(at + sizeof(sw_mem), headerAlign(alignment));
  pool->dataSize = static_cast<int>(static_cast<intptr_t>(end - pool->dataStart));
  pool->lock = sw_mutex_create();
  if (pool->lock == nullptr) {
    std::memset(pool, 0, sizeof *pool);
    return nullptr;
  }
  return pool;
}

void sw_mem_destroy(sw_mem_t* pool) {
  if (pool == nullptr) return;
  if (pool->lock) sw_mutex_destroy(pool->lock);
  std::memset(pool, 0, sizeof *pool);
}

void sw_mem_reset(sw_mem_t* pool) {
  if (pool == nullptr) return;
  sw_mutex_lock(pool->lock, -1);
  pool->first = pool->searchFrom = pool->last = nullptr;
  pool->peakUsed = 0;
  sw_mutex_unlock(pool->lock);
}

void* sw_mem_alloc(sw_mem_t* pool, int size, const char* file, int line) {
  if (pool == nullptr || size < 0) return nullptr;
  sw_mutex_lock(pool->lock, -1);
  sw_mem_block* b = allocLocked(pool, size, file, line);
  void* user = nullptr;
  if (b != nullptr) {
    uintptr_t u = userOf(pool, b);
    int used = static_cast<int>(u + static_cast<uintptr_t>(size) - pool->dataStart);
    if (used > pool->peakUsed) pool->peakUsed = used;
    user = reinterpret_cast<void*>(u);
  }
  sw_mutex_unlock(pool->lock);
  if (user == nullptr)
    sw_log_writeWithLevel(SW_LOG_FATAL, __FILE_NAME__, __LINE__,
                          "sorry, alloc memory fail, because %p memory container is full!!!",
                          static_cast<void*>(pool));
  return user;
}

void* sw_mem_calloc(sw_mem_t* pool, int size, const char* file, int line) {
  void* p = sw_mem_alloc(pool, size, file, line);
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(size));
  return p;
}

char* sw_mem_strdup(sw_mem_t* pool, const char* text, const char* file, int line) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  if (n > static_cast<size_t>(INT_MAX)) return nullptr;
  auto* p = static_cast<char*>(sw_mem_alloc(pool, static_cast<int>(n), file, line));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

void sw_mem_free(sw_mem_t* pool, void* p, const char* /*file*/, int /*line*/) {
  if (pool == nullptr || p == nullptr) return;
  sw_mutex_lock(pool->lock, -1);
  sw_mem_block* prev = nullptr;
  sw_mem_block* b = findLocked(pool, p, &prev);
  if (b != nullptr) {
    if (prev)
      prev->next = b->next;
    else
      pool->first = b->next;
    // The freed room may lie in front of the cursor: move it back so the next search sees it.
    if (pool->searchFrom != nullptr && addr(pool->searchFrom) >= addr(b)) pool->searchFrom = prev;
    if (pool->last == b) pool->last = prev;
  }
  sw_mutex_unlock(pool->lock);
}

void* sw_mem_realloc(sw_mem_t* pool, void* p, int size, const char* file, int line) {
  if (pool == nullptr || size < 0) return nullptr;
  if (p == nullptr) return sw_mem_alloc(pool, size, file, line);
  sw_mutex_lock(pool->lock, -1);
  sw_mem_block* b = findLocked(pool, p, nullptr);
  int oldSize = 0;
  if (b != nullptr) {
    oldSize = b->size;
    uintptr_t limit = b->next ? addr(b->next) : dataEnd(pool);
    if (size <= b->size || addr(p) + static_cast<uintptr_t>(size) <= limit) {
      b->size = size;
      sw_mutex_unlock(pool->lock);
      return p;
    }
  }
  sw_mutex_unlock(pool->lock);
  // Moving is not atomic: the old block stays live until the copy is made.
  void* q = sw_mem_alloc(pool, size, file, line);
  if (q == nullptr) return nullptr;
  if (b != nullptr) {
    std::memcpy(q, p, static_cast<size_t>(oldSize));
    sw_mem_free(pool, p, file, line);
  }
  return q;
}

int sw_mem_check(sw_mem_t* pool, sw_mem_visitor_t visitor, void* user) {
  if (pool == nullptr) return -1;
  if (visitor != nullptr) {
    for (sw_mem_block* b = pool->first; b != nullptr; b = b->next)
      visitor(baseName(b->srcFile), b->srcLine, reinterpret_cast<void*>(userOf(pool, b)), b->size,
              user);
  }
  return pool->peakUsed;
}

int sw_mem_getTotalSize(sw_mem_t* pool) { return pool ? pool->dataSize : -1; }

int sw_heap_init(void* buffer, int size, int alignment) {
  sw_mem_t* pool = sw_mem_create(buffer, size, alignment);
  if (pool == nullptr) return 0;
  g_hSwHeap = pool;
  return 1;
}

void sw_heap_exit(void) {
  // Cleared first: the pool's own mutex came from the system allocator (the pool
  // did not exist yet), so it must go back there.
  sw_mem_t* pool = g_hSwHeap;
  g_hSwHeap = nullptr;
  sw_mem_destroy(pool);
}

int sw_heap_check(sw_mem_visitor_t visitor, void* user) {
  return sw_mem_check(g_hSwHeap, visitor, user);
}

int sw_heap_getTotalSize(void) { return sw_mem_getTotalSize(g_hSwHeap); }

void* sw_xmalloc(size_t size, const char* file, int line) {
  if (g_hSwHeap != nullptr) {
    if (size > static_cast<size_t>(INT_MAX)) return nullptr;
    return sw_mem_alloc(g_hSwHeap, static_cast<int>(size), file, line);
  }
  return std::malloc(size);
}

void* sw_xcalloc(size_t size, const char* file, int line) {
  if (g_hSwHeap != nullptr) {
    if (size > static_cast<size_t>(INT_MAX)) return nullptr;
    return sw_mem_calloc(g_hSwHeap, static_cast<int>(size), file, line);
  }
  return std::calloc(1, size);
}

void sw_xfree(void* p, const char* file, int line) {
  if (g_hSwHeap != nullptr)
    sw_mem_free(g_hSwHeap, p, file, line);
  else
    std::free(p);
}

}  // extern "C"
