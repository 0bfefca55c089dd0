// The per-execution region allocator: a bump arena in chunks, a list of
// objects whose destructors must run, and a byte budget.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/mman.h>

#include "starlark/eval/internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept chunk is unreadable until it is handed out again, so that address
// sanitizer builds still catch a value used after its execution ended.
#define FENRA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define FENRA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define FENRA_POISON(p, n) ((void)(p), (void)(n))
#define FENRA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fenra::starlark {

namespace {

constexpr size_t kAlign = 16;
// Chunks start small, since most executions need little, and double up to
// kMaxChunk so that a long execution takes few, large chunks.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kMaxChunk = 4 * 1024 * 1024;
// Requests above this get a chunk of their own, so a big string does not
// waste the rest of a regular chunk.
constexpr size_t kBigRequest = kChunkSize / 4;

constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// The immortal heap is shared by threads that compile and load concurrently,
// so its allocations take a lock; every other heap belongs to one thread.
std::atomic<Heap*> g_immortal{nullptr};
std::mutex g_immortal_mu;

}  // namespace

struct Heap::Chunk {
  Chunk* next;
  size_t size;  // usable bytes after the header
};

namespace {

constexpr size_t kHeader = RoundUp(sizeof(void*) + sizeof(size_t));  // sizeof(Heap::Chunk)

// Chunks of kHugeChunk bytes and more are aligned to huge pages and the
// kernel is asked to back them with huge pages: a long execution writes
// fresh memory all the time, and one fault per 2 MiB instead of per 4 KiB
// takes most of the kernel's share of its time away.
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kHugeChunk = kHugePage;

void* NewChunk(size_t size) {
  if (kHeader + size >= kHugeChunk) {
    size_t bytes = (kHeader + size + kHugePage - 1) & ~(kHugePage - 1);
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
    return p;
  }
  return std::aligned_alloc(kAlign, kHeader + size);
}

}  // namespace

Heap::Heap(size_t budget) : budget_(budget) {}

Heap::~Heap() { ReleaseAll(false); }

void Heap::ReleaseAll(bool keep_chunks) {
  // Objects may refer to each other in any order; none touches another in
  // its destructor, so the order of destruction does not matter.
  for (Object* o = finalizable_; o != nullptr;) {
    Object* next = o->next_finalizable_;
    o->~Object();
    o = next;
  }
  finalizable_ = nullptr;
  // Chunks are kept for the next user, largest first, up to kKeepBytes in
  // all, so a heap reused for many executions allocates from memory that is
  // already mapped and the allocator sees no churn; whatever is beyond the
  // bound goes back to the allocator. A kept chunk serves small requests.
  constexpr size_t kKeepBytes = 1024 * 1024;
  Chunk* keep[64];
  size_t nkeep = 0;
  for (Chunk* c = chunk_; c != nullptr;) {
    Chunk* next = c->next;
    if (keep_chunks && nkeep < std::size(keep)) {
      keep[nkeep++] = c;
    } else {
      std::free(c);
    }
    c = next;
  }
  for (Chunk* c = spare_; c != nullptr;) {
    Chunk* next = c->next;
    if (keep_chunks && nkeep < std::size(keep)) {
      keep[nkeep++] = c;
    } else {
      std::free(c);
    }
    c = next;
  }
  std::sort(keep, keep + nkeep, [](Chunk* a, Chunk* b) { return a->size > b->size; });
  spare_ = nullptr;
  Chunk** tail = &spare_;
  size_t kept = 0;
  for (size_t i = 0; i < nkeep; ++i) {
    if (kept + keep[i]->size > kKeepBytes) {
      std::free(keep[i]);
      continue;
    }
    kept += keep[i]->size;
    keep[i]->next = nullptr;
    FENRA_POISON(reinterpret_cast<char*>(keep[i]) + kHeader, keep[i]->size);
    *tail = keep[i];
    tail = &keep[i]->next;
  }
  chunk_ = nullptr;
  cur_ = end_ = nullptr;
}

void Heap::Reset(size_t budget) {
  ReleaseAll(true);
  used_ = 0;
  budget_ = budget;
  exhausted_ = false;
}

void* Heap::Allocate(size_t n) {
  std::unique_lock<std::mutex> lock;
  if (this == g_immortal.load(std::memory_order_relaxed)) [[unlikely]] {
    lock = std::unique_lock<std::mutex>(g_immortal_mu);
  }
  n = RoundUp(n);
  used_ += n;
  if (used_ > budget_) exhausted_ = true;
  if (static_cast<size_t>(end_ - cur_) >= n) [[likely]] {
    void* p = cur_;
    cur_ += n;
    return p;
  }
  Chunk* c = nullptr;
  if (n <= kBigRequest && spare_ != nullptr) {
    // A kept chunk from an earlier use, the largest first.
    c = spare_;
    spare_ = c->next;
    FENRA_UNPOISON(reinterpret_cast<char*>(c) + kHeader, c->size);
  } else {
    size_t size = kChunkSize;
    if (n > kBigRequest) {
      size = n;
    } else if (chunk_ != nullptr) {
      size = std::min(kMaxChunk, 2 * chunk_->size);
    }
    c = static_cast<Chunk*>(NewChunk(size));
    if (c == nullptr) {
      std::fputs("fenra: out of memory\n", stderr);
      std::abort();
    }
    c->size = size;
  }
  if (n > kBigRequest) {
    // Keep the current chunk for small requests: link the big one behind it.
    if (chunk_ != nullptr) {
      c->next = chunk_->next;
      chunk_->next = c;
    } else {
      c->next = nullptr;
      chunk_ = c;
    }
    return reinterpret_cast<char*>(c) + kHeader;
  }
  c->next = chunk_;
  chunk_ = c;
  cur_ = reinterpret_cast<char*>(c) + kHeader;
  end_ = cur_ + c->size;
  void* p = cur_;
  cur_ += n;
  return p;
}

void Heap::Track(Object* o) {
  if (this == g_immortal.load(std::memory_order_relaxed)) [[unlikely]] {
    std::lock_guard<std::mutex> lock(g_immortal_mu);
    o->next_finalizable_ = finalizable_;
    finalizable_ = o;
    return;
  }
  o->next_finalizable_ = finalizable_;
  finalizable_ = o;
}

Status Heap::Charge(size_t n) {
  if (this == g_immortal.load(std::memory_order_relaxed)) return {};
  // A refused charge allocates nothing, so the heap stays usable after it;
  // only an arena allocation past the budget marks it exhausted.
  if (exhausted_ || n > budget_ || used_ > budget_ - n) {
    return internal::Errorf("out of memory: execution exceeded its memory budget of %zu bytes",
                            budget_);
  }
  used_ += n;
  return {};
}

Heap& ImmortalHeap() {
  static Heap* heap = [] {
    auto* h = new Heap(~size_t{0});
    g_immortal.store(h, std::memory_order_relaxed);
    return h;
  }();
  return *heap;
}

namespace internal {

Status CheckBudget(Heap& h, size_t n) {
  Status s = h.Charge(n);
  if (s.ok()) h.Uncharge(n);
  return s;
}

}  // namespace internal

}  // namespace fenra::starlark
