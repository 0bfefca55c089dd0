// The per-execution region allocator: a bump arena in chunks, a list of
// objects whose destructors must run, and a byte budget; and, for long
// executions, a mark-and-sweep collector over the same arena.
//
// Collector invariants:
// - An object is reachable in collection number e when its gc_word_ >> 1 == e.
//   Numbers grow by one per collection of a heap's life and never wrap: a heap
//   that would need more stops collecting.
// - Only objects of this heap are ever marked (Owns); values of the immortal
//   heap and of shared frozen globals are read by many threads and are never
//   written by a collection.
// - A reclaimed block goes onto the free list of its size and serves only
//   allocations of exactly that size, so the arena's layout never changes.
// - Objects made before recording began are never reclaimed, so the lists of
//   recorded objects hold every object a sweep may free.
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

// A chunk with at least *size usable bytes; *size becomes what it holds.
void* NewChunk(size_t* size) {
  if (kHeader + *size >= kHugeChunk) {
    size_t bytes = (kHeader + *size + kHugePage - 1) & ~(kHugePage - 1);
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (p != nullptr) {
      madvise(p, bytes, MADV_HUGEPAGE);
      *size = bytes - kHeader;
    }
    return p;
  }
  return std::aligned_alloc(kAlign, kHeader + *size);
}

[[noreturn]] void OutOfMemory() {
  std::fputs("fenra: out of memory\n", stderr);
  std::abort();
}

// Size classes of the collector: one per multiple of kAlign up to kBigRequest.
constexpr size_t kClasses = kBigRequest / kAlign + 1;

// The header in front of a big object made while recording: its own
// allocation, on a doubly linked list so that a sweep can free it alone.
struct BigBlock {
  BigBlock* prev;
  BigBlock* next;
  size_t size;  // bytes of the object's storage
  size_t pad;
};
static_assert(sizeof(BigBlock) % kAlign == 0);

void* BigObject(BigBlock* b) { return reinterpret_cast<char*>(b) + sizeof(BigBlock); }
BigBlock* BlockOf(void* p) {
  return reinterpret_cast<BigBlock*>(static_cast<char*>(p) - sizeof(BigBlock));
}

void Unlink(BigBlock* b, BigBlock** head) {
  if (b->prev != nullptr) {
    b->prev->next = b->next;
  } else {
    *head = b->next;
  }
  if (b->next != nullptr) b->next->prev = b->prev;
}

// An allocation of its own for a BigBlock of n bytes; of a megabyte and
// more, aligned to huge pages and backed by them, as the arena's big chunks.
BigBlock* NewBigBlock(size_t n) {
  size_t bytes = sizeof(BigBlock) + n;
  void* p = nullptr;
  if (bytes >= kHugePage / 2) {
    bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    p = std::aligned_alloc(kHugePage, bytes);
    if (p != nullptr) madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::aligned_alloc(kAlign, bytes);
  }
  if (p == nullptr) OutOfMemory();
  return static_cast<BigBlock*>(p);
}

}  // namespace

struct Heap::Collector {
  // Objects made since recording began, by size class: arrays rather than
  // lists, so that a sweep reads them in order and can fetch ahead.
  std::vector<Object*> recorded[kClasses];
  // Reclaimed blocks, by size class. Kept in arrays rather than linked
  // through the blocks, so that taking one reads no cold memory and the
  // blocks to be taken next can be fetched well ahead.
  std::vector<void*> free[kClasses];
  BigBlock* big = nullptr;          // big objects made since recording began
  uint16_t epoch = 0;               // number of the last collection
  std::vector<const Object*> stack;                       // marked, not yet traced
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;    // this heap's memory, sorted
  // The range that held the last object found: objects traced one after
  // another mostly lie in the same chunk.
  std::pair<uintptr_t, uintptr_t> last_range{0, 0};
};

Heap::Heap(size_t budget) : budget_(budget) { UpdateAlert(); }

Heap::~Heap() { ReleaseAll(false); }

void Heap::ReleaseAll(bool keep_chunks) {
  // Objects may refer to each other in any order; none touches another in
  // its destructor, so the order of destruction does not matter.
  for (Object* o = finalizable_; o != nullptr;) {
    Object* next = o->next_;
    o->~Object();
    o = next;
  }
  finalizable_ = nullptr;
  if (gc_ != nullptr) {
    for (const std::vector<Object*>& objects : gc_->recorded) {
      for (Object* o : objects) {
        if (o->gc_word_ & 1) o->~Object();
      }
    }
    for (BigBlock* b = gc_->big; b != nullptr;) {
      BigBlock* next = b->next;
      auto* o = static_cast<Object*>(BigObject(b));
      if (o->gc_word_ & 1) o->~Object();
      std::free(b);
      b = next;
    }
    gc_.reset();
  }
  // Big storage after every destructor, which may have released some of it.
  for (auto* b = static_cast<BigBlock*>(big_storage_); b != nullptr;) {
    BigBlock* next = b->next;
    std::free(b);
    b = next;
  }
  big_storage_ = nullptr;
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
  gc_next_ = ~size_t{0};
  collect_first_ = 0;
  collect_always_ = false;
  collections_ = 0;
  UpdateAlert();
}

void* Heap::AllocateSlow(size_t n) {
  std::unique_lock<std::mutex> lock;
  if (shared_) lock = std::unique_lock<std::mutex>(g_immortal_mu);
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
    c = static_cast<Chunk*>(NewChunk(&size));
    if (c == nullptr) OutOfMemory();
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
    o->next_ = finalizable_;
    finalizable_ = o;
    return;
  }
  o->next_ = finalizable_;
  finalizable_ = o;
}

void Heap::FinalizeLater(Object* o) {
  // Bit 0 of the collector's word is set when the destructor is arranged:
  // by this call, or for an object recorded as one to finalise. A recorded
  // object is destroyed through the recording lists; an earlier one (never
  // recorded) through the finalizable list, which it joins here once.
  if (o->gc_word_ & 1) return;
  o->gc_word_ |= 1;
  Track(o);
}

// Collection ------------------------------------------------------------------

namespace {

// The use at which the next collection is due when `step` more bytes may be
// made first: never beyond half of the budget's headroom, so that a heap
// close to its budget collects more often instead of running out.
size_t NextCollection(size_t used, size_t budget, size_t step, bool always) {
  if (always) return used;
  size_t headroom = used < budget ? budget - used : 0;
  return used + std::min(step, headroom / 2);
}

}  // namespace

void Heap::EnableCollection(size_t first, bool always) {
  if (this == g_immortal.load(std::memory_order_relaxed)) return;
  // A small budget starts recording early enough to collect before it ends.
  first = std::min(first, budget_ / 4);
  collect_first_ = std::max<size_t>(first, kAlign);
  collect_always_ = always;
  if (always && gc_ == nullptr) gc_ = std::make_unique<Collector>();
  gc_next_ = NextCollection(used_, budget_, first, always);
  UpdateAlert();
}

bool Heap::CollectionDue() {
  if (collect_first_ == 0 || used_ < gc_next_) return false;
  if (gc_ == nullptr) {
    // Start recording now; the first collection comes once as much again is
    // in use, so an execution that stops growing here never pays for one.
    gc_ = std::make_unique<Collector>();
    gc_next_ = NextCollection(used_, budget_, collect_first_, collect_always_);
    UpdateAlert();
    return false;
  }
  return true;
}

void Heap::PostponeCollection() {
  gc_next_ = NextCollection(used_, budget_, std::max(collect_first_, used_ / 2), collect_always_);
  UpdateAlert();
}

void* Heap::AllocateCollectable(size_t n) {
  n = RoundUp(n);
  if (n <= kBigRequest) {
    std::vector<void*>& blocks = gc_->free[n / kAlign];
    if (!blocks.empty()) {
      void* p = blocks.back();
      blocks.pop_back();
      FENRA_UNPOISON(p, n);
      // A block taken a few allocations from now is cold memory that an
      // object will be written into: fetch it now.
      constexpr size_t kAhead = 4;
      if (blocks.size() >= kAhead) __builtin_prefetch(blocks[blocks.size() - kAhead], 1);
      used_ += n;
      if (used_ > budget_) exhausted_ = true;
      return p;
    }
    return Allocate(n);
  }
  auto* b = static_cast<BigBlock*>(std::aligned_alloc(kAlign, sizeof(BigBlock) + n));
  if (b == nullptr) OutOfMemory();
  b->size = n;
  b->prev = nullptr;
  b->next = gc_->big;
  if (b->next != nullptr) b->next->prev = b;
  gc_->big = b;
  used_ += n;
  if (used_ > budget_) exhausted_ = true;
  return BigObject(b);
}

static_assert(Heap::kBigStorage == kBigRequest);

void* Heap::AllocateStorageSlow(size_t n) {
  n = RoundUp(n);
  if (n <= kBigRequest) return AllocateCollectable(n);
  // A big block is an allocation of its own, recording or not, so that a
  // list that keeps growing gives each smaller block back at once.
  BigBlock* b = NewBigBlock(n);
  b->size = n;
  b->prev = nullptr;
  std::unique_lock<std::mutex> lock;
  if (shared_) lock = std::unique_lock<std::mutex>(g_immortal_mu);
  b->next = static_cast<BigBlock*>(big_storage_);
  if (b->next != nullptr) b->next->prev = b;
  big_storage_ = b;
  used_ += n;
  if (used_ > budget_) exhausted_ = true;
  return BigObject(b);
}

void Heap::ReleaseStorage(void* p, size_t n) {
  n = RoundUp(n);
  if (n > kBigRequest) {
    BigBlock* b = BlockOf(p);
    {
      std::unique_lock<std::mutex> lock;
      if (shared_) lock = std::unique_lock<std::mutex>(g_immortal_mu);
      auto* head = static_cast<BigBlock*>(big_storage_);
      Unlink(b, &head);
      big_storage_ = head;
      Uncharge(n);
    }
    std::free(b);
    return;
  }
  if (gc_ != nullptr) {
    // The block lies in the arena and has a size class: it can serve any
    // later allocation of that size.
    gc_->free[n / kAlign].push_back(p);
    Uncharge(n);
  }
  // Otherwise it stays in the arena until the heap is released.
  FENRA_POISON(p, n);
}

namespace {
[[gnu::noinline]] void RecordGrowing(std::vector<Object*>& v, Object* o) { v.push_back(o); }
}  // namespace

void Heap::RegisterCollectable(Object* o, size_t n, bool finalize) {
  n = RoundUp(n);
  o->gc_word_ = finalize ? 1 : 0;
  if (n > kBigRequest) return;  // on the big list already
  // Growth out of line: the common case then needs no frame of its own.
  std::vector<Object*>& v = gc_->recorded[n / kAlign];
  if (v.size() == v.capacity()) [[unlikely]] {
    RecordGrowing(v, o);
    return;
  }
  v.push_back(o);
}

bool Heap::Owns(const void* p) const {
  const auto a = reinterpret_cast<uintptr_t>(p);
  std::pair<uintptr_t, uintptr_t>& last = gc_->last_range;
  if (a - last.first < last.second - last.first) return true;
  const auto& r = gc_->ranges;
  auto it = std::upper_bound(r.begin(), r.end(), a,
                             [](uintptr_t x, const auto& range) { return x < range.first; });
  if (it == r.begin() || a >= std::prev(it)->second) return false;
  last = *std::prev(it);
  return true;
}

void Tracer::VisitObject(const Object* o) {
  Heap::Collector& gc = *heap_.gc_;
  const uint16_t mark = static_cast<uint16_t>(gc.epoch << 1);
  if ((o->gc_word_ & ~1) == mark || !heap_.Owns(o)) return;
  auto* m = const_cast<Object*>(o);
  m->gc_word_ = static_cast<uint16_t>(mark | (m->gc_word_ & 1));
  // Strings and big ints hold no values: nothing to trace later.
  const ObjKind k = o->kind();
  if (k == ObjKind::String || k == ObjKind::BigInt || k == ObjKind::Bytes) return;
  gc.stack.push_back(o);
}

namespace {

// Bytes an object holds outside the arena and charged to the heap.
size_t ExternalBytes(const Object* o) {
  switch (o->kind()) {
    case ObjKind::Dict:
      return static_cast<const Dict*>(o)->table().charged();
    case ObjKind::Set:
      return static_cast<const Set*>(o)->table().charged();
    default:
      return 0;
  }
}

}  // namespace

size_t Heap::Collect(const std::function<bool(Tracer&)>& roots) {
  Collector& gc = *gc_;
  if (gc.epoch == 0x7FFF) {
    // Collection numbers would wrap and make stale marks look fresh.
    collect_first_ = 0;
    gc_next_ = ~size_t{0};
    UpdateAlert();
    return 0;
  }
  ++gc.epoch;
  gc.ranges.clear();
  gc.last_range = {0, 0};
  for (Chunk* c = chunk_; c != nullptr; c = c->next) {
    auto begin = reinterpret_cast<uintptr_t>(c) + kHeader;
    gc.ranges.emplace_back(begin, begin + c->size);
  }
  for (BigBlock* b = gc.big; b != nullptr; b = b->next) {
    auto begin = reinterpret_cast<uintptr_t>(BigObject(b));
    gc.ranges.emplace_back(begin, begin + b->size);
  }
  std::sort(gc.ranges.begin(), gc.ranges.end());

  Tracer tracer(*this);
  bool complete = roots(tracer);
  while (complete && !gc.stack.empty()) {
    const Object* o = gc.stack.back();
    gc.stack.pop_back();
    complete = o->Trace(tracer);
  }
  gc.stack.clear();
  ++collections_;
  if (!complete) {
    // Something reachable could not say what it holds: keep everything.
    PostponeCollection();
    return 0;
  }

  const size_t before = used_;
  constexpr size_t kAhead = 16;  // objects fetched ahead of the one swept
  for (size_t k = 1; k < kClasses; ++k) {
    const size_t n = k * kAlign;
    std::vector<Object*>& objects = gc.recorded[k];
    const size_t count = objects.size();
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (i + kAhead < count) __builtin_prefetch(objects[i + kAhead], 1);
      Object* o = objects[i];
      if ((o->gc_word_ >> 1) == gc.epoch) {
        objects[kept++] = o;
        continue;
      }
      if (o->gc_word_ & 1) {
        Uncharge(ExternalBytes(o));
        o->~Object();
      }
      gc.free[k].push_back(o);
      FENRA_POISON(o, n);
      Uncharge(n);
    }
    objects.resize(kept);
  }
  for (BigBlock* b = gc.big; b != nullptr;) {
    BigBlock* next = b->next;
    auto* o = static_cast<Object*>(BigObject(b));
    if ((o->gc_word_ >> 1) != gc.epoch) {
      if (o->gc_word_ & 1) {
        Uncharge(ExternalBytes(o));
        o->~Object();
      }
      if (b->prev != nullptr) {
        b->prev->next = next;
      } else {
        gc.big = next;
      }
      if (next != nullptr) next->prev = b->prev;
      Uncharge(b->size);
      std::free(b);
    }
    b = next;
  }
  gc_next_ = NextCollection(used_, budget_, std::max(collect_first_, 2 * used_), collect_always_);
  UpdateAlert();
  return before - used_;
}

bool Object::Trace(Tracer&) const { return false; }

bool Iterator::Trace(Tracer&) const { return false; }

Status Heap::Charge(size_t n) {
  if (this == g_immortal.load(std::memory_order_relaxed)) return {};
  // A refused charge allocates nothing, so the heap stays usable after it;
  // only an arena allocation past the budget marks it exhausted.
  if (Status s = CheckRoom(n); !s.ok()) return s;
  used_ += n;
  return {};
}

Status Heap::CheckRoom(size_t n) const {
  if (this == g_immortal.load(std::memory_order_relaxed)) return {};
  if (exhausted_ || n > budget_ || used_ > budget_ - n) {
    return internal::Errorf("out of memory: execution exceeded its memory budget of %zu bytes",
                            budget_);
  }
  return {};
}

Heap& ImmortalHeap() {
  static Heap* heap = [] {
    auto* h = new Heap(~size_t{0});
    h->shared_ = true;
    g_immortal.store(h, std::memory_order_relaxed);
    return h;
  }();
  return *heap;
}

namespace internal {

Status CheckBudget(Heap& h, size_t n) { return h.CheckRoom(n); }

}  // namespace internal

}  // namespace fenra::starlark
