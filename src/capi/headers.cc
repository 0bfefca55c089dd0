// The header-map exports (Map_string_Slice_string_*). A header-map handle
// names a slot that holds the map or no map: a slot of its own for a map made
// by the constructor, or the Headers field of a request.
//
// Reactions chosen where the interface leaves them open: a map handle of
// another kind, and a set whose map handle names no object, raise the host's
// runtime error; a set on a slot that holds no map (the headers of a request
// that never received any) gives the slot a new map holding the entry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capi/internal/access.h"
#include "fenra.h"

namespace fenra::capi {
namespace {

// The map behind a handle: null when the handle names no object or its slot
// holds no map; an error for a handle of another kind.
base::Result<std::shared_ptr<runtime::HeaderMap>> MapOrNone(int64_t h) {
  auto slot = NeedOrNone<HeaderSlot>(h, kHeaderMapLabel);
  if (!slot.ok()) return slot.error();
  if (*slot == nullptr) return std::shared_ptr<runtime::HeaderMap>();
  return **slot;
}

}  // namespace
}  // namespace fenra::capi

using fenra::base::Result;
using fenra::base::Status;
using fenra::capi::HeaderSlot;
using fenra::capi::RunExport;
using fenra::capi::RunVoidExport;
using fenra::capi::StringList;
using fenra::runtime::HeaderMap;

extern "C" {

int64_t Map_string_Slice_string_CTor(void) {
  return RunExport<int64_t>(-1, []() -> Result<int64_t> {
    return fenra::capi::Register(fenra::capi::kHeaderMapLabel,
                                 std::make_shared<HeaderSlot>(std::make_shared<HeaderMap>()));
  });
}

int64_t Map_string_Slice_string_len(int64_t map) {
  return RunExport<int64_t>(0, [&]() -> Result<int64_t> {
    auto m = fenra::capi::MapOrNone(map);
    if (!m.ok()) return m.error();
    return *m == nullptr ? 0 : static_cast<int64_t>((*m)->size());
  });
}

int64_t Map_string_Slice_string_elem(int64_t map, const char* key) {
  return RunExport<int64_t>(-1, [&]() -> Result<int64_t> {
    auto m = fenra::capi::MapOrNone(map);
    if (!m.ok()) return m.error();
    if (*m != nullptr) {
      auto it = (*m)->find(fenra::capi::TextIn(key));
      if (it != (*m)->end()) {
        // A new view of the entry's buffer, so later sets of the key do not
        // move what this handle names.
        return fenra::capi::Register(fenra::capi::kStringListLabel,
                                     std::make_shared<StringList>(it->second));
      }
    }
    fenra::capi::RaiseKeyError("key not in map");
    return -1;
  });
}

char Map_string_Slice_string_contains(int64_t map, const char* key) {
  return RunExport<char>(0, [&]() -> Result<char> {
    auto m = fenra::capi::MapOrNone(map);
    if (!m.ok()) return m.error();
    return *m != nullptr && (*m)->contains(fenra::capi::TextIn(key)) ? 1 : 0;
  });
}

void Map_string_Slice_string_set(int64_t map, const char* key, int64_t list) {
  RunVoidExport([&]() -> Status {
    auto slot = fenra::capi::Need<HeaderSlot>(map, fenra::capi::kHeaderMapLabel);
    if (!slot.ok()) return slot.error();
    auto l = fenra::capi::NeedOrNone<StringList>(list, fenra::capi::kStringListLabel);
    if (!l.ok()) return l.error();
    HeaderSlot& s = **slot;
    if (s == nullptr) s = std::make_shared<HeaderMap>();
    (*s)[fenra::capi::TextIn(key)] = *l == nullptr ? StringList() : **l;
    return {};
  });
}

void Map_string_Slice_string_delete(int64_t map, const char* key) {
  RunVoidExport([&]() -> Status {
    auto m = fenra::capi::MapOrNone(map);
    if (!m.ok()) return m.error();
    if (*m != nullptr) (*m)->erase(fenra::capi::TextIn(key));
    return {};
  });
}

int64_t Map_string_Slice_string_keys(int64_t map) {
  return RunExport<int64_t>(-1, [&]() -> Result<int64_t> {
    auto m = fenra::capi::MapOrNone(map);
    if (!m.ok()) return m.error();
    std::vector<std::string> keys;
    if (*m != nullptr) {
      keys.reserve((*m)->size());
      for (const auto& [k, v] : **m) keys.push_back(k);
    }
    return fenra::capi::Register(fenra::capi::kStringListLabel,
                                 std::make_shared<StringList>(StringList::Of(std::move(keys))));
  });
}

}  // extern "C"
