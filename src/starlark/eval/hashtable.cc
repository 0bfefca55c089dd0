// The insertion-ordered hash table behind dicts and sets.
//
// Entries live in a dense array in insertion order; deleting one marks it
// dead. Small tables (up to kLinearMax entry slots) are searched by a linear
// scan of the hashes; larger ones keep an open-addressing index of int32
// entry positions, at most half full counting tombstones, probed
// triangularly (which visits every slot of a power-of-two table).
#include "base/check.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "starlark/eval/internal.h"
#include "starlark/eval/ops.h"

namespace fenra::starlark {

using internal::Errorf;

namespace {

constexpr int32_t kEmpty = -1;
constexpr int32_t kDeleted = -2;
constexpr size_t kLinearMax = 8;
// Entries a table's first storage may hold and still come from the arena.
constexpr size_t kArenaMax = 64;

// Fills an entry field by field. Assigning a whole Entry made on the stack
// copies it with overlapping 16-byte moves that read back the narrower
// stores just made, which the processor cannot forward: a stall per entry.
inline void SetEntry(HashTable::Entry& e, Value key, Value value, uint64_t h) {
  e.key = key;
  e.value = value;
  e.hash = h;
  e.live = true;
}

// Whether two keys with equal hashes are equal: identical bits and strings
// are decided here without building a Result; the rest by full equality.
inline Result<bool> KeyEqual(Thread& t, Value a, Value b) {
  return internal::EqualDepth(t, a, b, 0);
}
inline int QuickKeyEqual(Value a, Value b) {
  if (a.Identical(b)) return 1;  // a NaN too: NaNs are equal
  if (a.is_string() && b.is_string()) return StrView(a) == StrView(b);
  return -1;  // undecided
}

// A key's hash: a small int, the other common key besides strings, without
// the general dispatch.
inline Result<uint64_t> KeyHash(Thread& t, Value key) {
  if (key.is_small_int()) return internal::HashInt64(key.int_value());
  return Hash(t, key);
}

}  // namespace

HashTable::~HashTable() {
  if (charged_ == 0) return;  // no storage, or the arena's
  std::free(entries_);
  std::free(index_);
}

Result<int64_t> HashTable::Lookup(Thread& t, Value key, uint64_t h) const {
  if (index_ == nullptr) {
    for (size_t i = 0; i < entries_len_; ++i) {
      const Entry& e = entries_[i];
      if (e.live && e.hash == h) {
        int quick = QuickKeyEqual(e.key, key);
        if (quick == 1) return static_cast<int64_t>(i);
        if (quick == 0) continue;
        Result<bool> eq = KeyEqual(t, e.key, key);
        if (!eq.ok()) return eq.error();
        if (*eq) return static_cast<int64_t>(i);
      }
    }
    return int64_t{-1};
  }
  size_t mask = index_cap_ - 1;
  size_t i = h & mask;
  for (size_t step = 1;; i = (i + step++) & mask) {
    int32_t slot = index_[i];
    if (slot == kEmpty) return int64_t{-1};
    if (slot >= 0) {
      const Entry& e = entries_[slot];
      if (e.hash == h) {
        int quick = QuickKeyEqual(e.key, key);
        if (quick == 1) return static_cast<int64_t>(slot);
        if (quick == 0) continue;
        Result<bool> eq = KeyEqual(t, e.key, key);
        if (!eq.ok()) return eq.error();
        if (*eq) return static_cast<int64_t>(slot);
      }
    }
  }
}

int64_t HashTable::LookupString(const String* key) const {
  const uint64_t h = key->hash();
  const std::string_view text = key->view();
  // A string equals only a string of the same bytes.
  auto same = [&](const Entry& e) {
    return e.hash == h && e.key.is_string() &&
           (e.key.object() == key || e.key.cast<String>()->view() == text);
  };
  if (index_ == nullptr) {
    for (size_t i = 0; i < entries_len_; ++i) {
      if (entries_[i].live && same(entries_[i])) return static_cast<int64_t>(i);
    }
    return -1;
  }
  size_t mask = index_cap_ - 1;
  size_t i = h & mask;
  for (size_t step = 1;; i = (i + step++) & mask) {
    int32_t slot = index_[i];
    if (slot == kEmpty) return -1;
    if (slot >= 0 && same(entries_[slot])) return slot;
  }
}

Result<HashTable::Entry*> HashTable::Find(Thread& t, Value key) const {
  if (key.is_string()) return const_cast<Entry*>(FindString(key.cast<String>()));
  Result<uint64_t> h = KeyHash(t, key);
  if (!h.ok()) return h.error();
  if (count_ == 0) return static_cast<Entry*>(nullptr);
  Result<int64_t> pos = Lookup(t, key, *h);
  if (!pos.ok()) return pos.error();
  return *pos < 0 ? nullptr : &entries_[*pos];
}

Status HashTable::Put(Thread& t, Value key, Value value) {
  if (key.is_string()) {
    const String* k = key.cast<String>();
    if (count_ != 0) {
      int64_t pos = LookupString(k);
      if (pos >= 0) {
        entries_[pos].value = value;
        return {};
      }
    }
    return Append(t, key, value, k->hash());
  }
  Result<uint64_t> hr = KeyHash(t, key);
  if (!hr.ok()) return hr.error();
  uint64_t h = *hr;
  if (count_ != 0) {
    Result<int64_t> pos = Lookup(t, key, h);
    if (!pos.ok()) return pos.error();
    if (*pos >= 0) {
      entries_[*pos].value = value;
      return {};
    }
  }
  return Append(t, key, value, h);
}

Result<bool> HashTable::Insert(Thread& t, Value key, Value value) {
  if (key.is_string()) {
    const String* k = key.cast<String>();
    if (count_ != 0 && LookupString(k) >= 0) return false;
    if (Status s = Append(t, key, value, k->hash()); !s.ok()) return s.error();
    return true;
  }
  Result<uint64_t> hr = KeyHash(t, key);
  if (!hr.ok()) return hr.error();
  uint64_t h = *hr;
  if (count_ != 0) {
    Result<int64_t> pos = Lookup(t, key, h);
    if (!pos.ok()) return pos.error();
    if (*pos >= 0) return false;
  }
  if (Status s = Append(t, key, value, h); !s.ok()) return s.error();
  return true;
}

Status HashTable::Append(Thread& t, Value key, Value value, uint64_t h) {
  if (entries_len_ == entries_cap_) {
    if (Status s = Grow(t); !s.ok()) return s;
  }
  size_t p = entries_len_++;
  SetEntry(entries_[p], key, value, h);
  ++count_;
  FENRA_DCHECK(count_ <= entries_len_ && entries_len_ <= entries_cap_);
  // An open-addressing index keeps at least half its slots free, so probes end.
  FENRA_DCHECK(index_ == nullptr || entries_len_ * 2 <= index_cap_);
  if (index_ != nullptr) {
    size_t mask = index_cap_ - 1;
    size_t i = h & mask;
    for (size_t step = 1; index_[i] >= 0; i = (i + step++) & mask) {
    }
    index_[i] = static_cast<int32_t>(p);
  }
  return {};
}

Status HashTable::FillDistinct(Thread& t, const Value* keys, const Value* values, size_t n) {
  FENRA_DCHECK(count_ == 0 && entries_len_ == 0);
  if (n > entries_cap_) {
    if (Status s = Grow(t, n); !s.ok()) return s;
  }
  if (index_ == nullptr) {
    // Searched by scanning: the entries are all there is.
    for (size_t i = 0; i < n; ++i) {
      SetEntry(entries_[i], keys[i], values[i], keys[i].cast<String>()->hash());
    }
    entries_len_ = count_ = n;
    // The keys were distinct: each finds its own entry.
    for (size_t i = 0; i < n; ++i) {
      FENRA_DCHECK(LookupString(keys[i].cast<String>()) == static_cast<int64_t>(i));
    }
    return {};
  }
  for (size_t i = 0; i < n; ++i) {
    FENRA_DCHECK(keys[i].is_string() && LookupString(keys[i].cast<String>()) < 0);
    if (Status s = Append(t, keys[i], values[i], keys[i].cast<String>()->hash()); !s.ok()) {
      return s;
    }
  }
  return {};
}

Result<std::optional<Value>> HashTable::Erase(Thread& t, Value key) {
  Result<uint64_t> hr = KeyHash(t, key);
  if (!hr.ok()) return hr.error();
  if (count_ == 0) return std::optional<Value>();
  Result<int64_t> pos = Lookup(t, key, *hr);
  if (!pos.ok()) return pos.error();
  if (*pos < 0) return std::optional<Value>();
  Entry& e = entries_[*pos];
  Value v = e.value;
  e.live = false;
  e.key = Value();
  e.value = Value();
  FENRA_DCHECK(count_ > 0);
  --count_;
  if (count_ == 0) {
    Clear();
  } else if (index_ != nullptr) {
    size_t mask = index_cap_ - 1;
    size_t i = e.hash & mask;
    for (size_t step = 1; index_[i] != *pos; i = (i + step++) & mask) {
    }
    index_[i] = kDeleted;
  }
  return std::optional<Value>(v);
}

void HashTable::Clear() {
  entries_len_ = 0;
  count_ = 0;
  if (index_ != nullptr) std::memset(index_, 0xff, index_cap_ * sizeof(int32_t));  // kEmpty
}

Status HashTable::Grow(Thread& t, size_t want) {
  // Plenty of dead entries: compacting in place makes room without growing.
  if (want == 0 && entries_cap_ != 0 && count_ <= entries_cap_ / 2) {
    Rebuild();
    return {};
  }
  if (static_cast<int64_t>(std::max(count_, want)) >= internal::kMaxElements) {
    return Errorf("hash table too large: more than %lld entries",
                  static_cast<long long>(internal::kMaxElements));
  }
  // Most dicts are small records: one allocation serves up to kLinearMax keys.
  size_t cap = entries_cap_ == 0 ? kLinearMax : entries_cap_ * 2;
  while (cap < want) cap *= 2;
  size_t index_cap = 0;
  if (cap > kLinearMax) {
    index_cap = 16;
    while (index_cap < cap * 2) index_cap *= 2;
  }
  Heap& heap = t.heap();
  if (entries_cap_ == 0 && cap <= kArenaMax && !heap.recording()) {
    // A table's first storage, when it is not large: in the arena, released
    // with the heap, so most dicts (records of a few dozen keys included)
    // cost neither a malloc nor a destructor. (The table is empty: a cleared
    // table keeps its storage.)
    entries_ = static_cast<Entry*>(heap.Allocate(cap * sizeof(Entry)));
    entries_cap_ = cap;
    if (index_cap != 0) {
      index_ = static_cast<int32_t*>(heap.Allocate(index_cap * sizeof(int32_t)));
      index_cap_ = index_cap;
      Rebuild();
    }
    return {};
  }
  // Whether the storage so far is the arena's (or there is none yet).
  const bool from_arena = charged_ == 0;
  size_t bytes = cap * sizeof(Entry) + index_cap * sizeof(int32_t);
  if (Status s = heap.Charge(bytes - charged_); !s.ok()) return s;
  auto* entries = static_cast<Entry*>(std::malloc(cap * sizeof(Entry)));
  if (entries == nullptr) {
    heap.Uncharge(bytes - charged_);
    return Errorf("out of memory: cannot grow hash table");
  }
  size_t n = 0;
  for (size_t i = 0; i < entries_len_; ++i)
    if (entries_[i].live) entries[n++] = entries_[i];
  if (charged_ != 0) {
    std::free(entries_);
  } else {
    // Leaving the arena (whose block stays there until the heap is
    // released): the destructor must now free the storage.
    heap.FinalizeLater(owner_);
  }
  charged_ = bytes;
  entries_ = entries;
  entries_len_ = n;
  entries_cap_ = cap;
  // An index in the arena is left there, as the entries are.
  if (index_cap != index_cap_ || (from_arena && index_ != nullptr)) {
    if (!from_arena) std::free(index_);
    index_ = nullptr;
    index_cap_ = 0;
    if (index_cap != 0) {
      index_ = static_cast<int32_t*>(std::malloc(index_cap * sizeof(int32_t)));
      if (index_ == nullptr) {
        Rebuild();
        return Errorf("out of memory: cannot grow hash table");
      }
      index_cap_ = index_cap;
    }
  }
  Rebuild();
  return {};
}

void HashTable::Rebuild() {
  size_t n = 0;
  for (size_t i = 0; i < entries_len_; ++i) {
    if (entries_[i].live) {
      if (n != i) entries_[n] = entries_[i];
      ++n;
    }
  }
  entries_len_ = n;
  FENRA_DCHECK(n == count_);
  if (index_ == nullptr) return;
  std::memset(index_, 0xff, index_cap_ * sizeof(int32_t));
  size_t mask = index_cap_ - 1;
  for (size_t p = 0; p < n; ++p) {
    size_t i = entries_[p].hash & mask;
    for (size_t step = 1; index_[i] != kEmpty; i = (i + step++) & mask) {
    }
    index_[i] = static_cast<int32_t>(p);
  }
}

}  // namespace fenra::starlark
