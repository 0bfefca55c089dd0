// Host values: lists as shared-buffer views, maps shared by reference, and
// the normalisation of untyped lists into typed ones.
#include <algorithm>

#include "api/api.h"

namespace fenra::api {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::None: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Time: return "time.Time";
    case Kind::List: return "[]any";
    case Kind::Map: return "map[string]any";
    case Kind::Proto: return "proto.Message";
    case Kind::Script: return "starlark.Value";
  }
  return "unknown";
}

// Recurses one level for each nesting: a list whose elements are []int64 gives "[]" + "[]int64" =
// "[][]int64". The List branch dereferences inner_, which ListOf sets and Of leaves null, so list
// element types have to be built with ListOf.
std::string ElemType::ListName() const {
  if (!typed()) return "[]any";
  if (kind_ == Kind::List) return "[]" + inner_->ListName();
  return "[]" + std::string(KindName(kind_));
}

bool operator==(const ElemType& a, const ElemType& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ != Kind::List) return true;
  // Both kinds are List here, so the inner types are compared by structure; two separately built
  // types for []int64 elements are equal though their pointers differ.
  return *a.inner_ == *b.inner_;
}

// Maps ------------------------------------------------------------------------

// Small maps (most payload objects) are searched linearly; larger ones keep
// an index from key to position.
struct Map::Data {
  static constexpr size_t kLinearMax = 8;
  std::vector<std::pair<std::string, Any>> entries;
  std::unordered_map<std::string, size_t> index;  // only when entries.size() > kLinearMax

  std::optional<size_t> Position(std::string_view key) const {
    // The same limit decides here, in Reindex and in Set whether the index is in use; at 8 entries
    // or fewer it is empty and must not be consulted.
    if (entries.size() <= kLinearMax) {
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].first == key) return i;
      return std::nullopt;
    }
    auto it = index.find(std::string(key));
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  void Reindex() {
    index.clear();
    if (entries.size() <= kLinearMax) return;
    for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
  }
};

Map::Map() : data_(std::make_shared<Data>()) {}

size_t Map::size() const { return data_->entries.size(); }

// The pointer leads into the entries vector, so adding a key, erasing or clearing through any copy
// of this Map can leave it dangling.
const Any* Map::Find(std::string_view key) const {
  std::optional<size_t> pos = data_->Position(key);
  return pos ? &data_->entries[*pos].second : nullptr;
}

void Map::Set(std::string key, Any v) {
  if (std::optional<size_t> pos = data_->Position(key)) {
    data_->entries[*pos].second = std::move(v);
    return;
  }
  data_->entries.emplace_back(std::move(key), std::move(v));
  size_t n = data_->entries.size();
  // The ninth entry is the first to need the index, so all nine are indexed at once; from the
  // tenth on, only the new entry is added.
  if (n == Data::kLinearMax + 1) {
    data_->Reindex();
  } else if (n > Data::kLinearMax + 1) {
    // key has been moved from by now, so the text is read back from the stored entry.
    data_->index.emplace(data_->entries.back().first, n - 1);
  }
}

bool Map::Erase(std::string_view key) {
  std::optional<size_t> pos = data_->Position(key);
  if (!pos) return false;
  data_->entries.erase(data_->entries.begin() + static_cast<ptrdiff_t>(*pos));
  // Entries after the erased one have moved down by one, so their indexed positions are stale. The
  // rebuild also empties the index when the size falls back to 8.
  data_->Reindex();
  return true;
}

void Map::Clear() {
  // The shared Data is emptied, not replaced, so every copy of this Map becomes empty too.
  data_->entries.clear();
  data_->index.clear();
}

const std::vector<std::pair<std::string, Any>>& Map::entries() const { return data_->entries; }

// Normalisation ---------------------------------------------------------------

namespace {

// The element type a value has inside a typed list, or nothing for none and
// untyped lists (which have no typed form).
std::optional<ElemType> TypeOf(const Any& v) {
  switch (v.kind()) {
    case Kind::None:
      return std::nullopt;
    case Kind::List:
      if (!v.list().elem().typed()) return std::nullopt;
      return ElemType::ListOf(v.list().elem());
    default:
      return ElemType::Of(v.kind());
  }
}

}  // namespace

Any NormalizeAny(Any v) {
  // A list that is already typed leaves here, even when empty; only an untyped empty list becomes
  // none.
  if (v.kind() != Kind::List || v.list().elem().typed()) return v;
  const List& l = v.list();
  if (l.empty()) return Any();
  std::optional<ElemType> first = TypeOf(l[0]);
  // Inner lists are not normalised on the way: a list of untyped lists stays untyped, while one of
  // []int64 lists becomes [][]int64.
  if (!first) return v;
  for (const Any& e : l) {
    std::optional<ElemType> t = TypeOf(e);
    if (!t || !(*t == *first)) return v;  // mixed kinds: keep the untyped list
  }
  // The elements are copied into a new buffer, so later writes to the result's slots do not show
  // in views of the original list.
  return Any::FromList(List::Of(*first, std::vector<Any>(l.begin(), l.end())));
}

}  // namespace fenra::api
