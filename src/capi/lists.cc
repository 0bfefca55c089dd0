// The list exports: six per element type (a constructor, length, element,
// subslice, set and append). Each list handle names an api::Slice view; the
// views of one buffer see each other's writes where they overlap.
//
// Reactions the exports choose where the interface leaves them open: an index
// outside 0 <= index < length, subslice bounds outside
// 0 <= start <= end <= capacity, a handle of another kind, and a list or
// element handle that names no object (other than in _len, and in _subslice
// with start and end 0) raise the host's runtime error and change nothing.
// The failed call returns 0 (NULL for a text, -1 for a handle).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "capi/internal/access.h"
#include "fenra.h"

namespace fenra::capi {
namespace {

// An element type whose value crosses the boundary as a plain C number.
// `In` and `Out` are the C types of the exports; the casts give the widths
// and signedness of the list table (int32 reads sign-extended, uint32 reads
// zero-extended, both write their low 32 bits).
template <typename E, typename CIn, typename COut = CIn>
struct Plain {
  using Elem = E;
  using In = CIn;
  using Out = COut;
  static constexpr Out kFailed{};
  static base::Result<Elem> FromC(In v) { return static_cast<Elem>(v); }
  static base::Result<Out> ToC(const api::Slice<Elem>& l, int64_t i) {
    return static_cast<Out>(l[i]);
  }
};

struct BoolList : Plain<Bool, char> {
  static constexpr std::string_view kLabel = "[]bool";
  static base::Result<Elem> FromC(In v) { return v != 0 ? Bool{1} : Bool{0}; }
  static base::Result<Out> ToC(const api::Slice<Elem>& l, int64_t i) {
    return l[i] == Bool{0} ? char{0} : char{1};
  }
};
struct ByteList : Plain<uint8_t, char> {
  static constexpr std::string_view kLabel = "[]byte";
};
struct Uint8List : Plain<uint8_t, char> {
  static constexpr std::string_view kLabel = "[]uint8";
};
struct Float32List : Plain<float, float> {
  static constexpr std::string_view kLabel = "[]float32";
};
struct Float64List : Plain<double, double> {
  static constexpr std::string_view kLabel = "[]float64";
};
struct IntList : Plain<Int, int64_t> {
  static constexpr std::string_view kLabel = "[]int";
};
struct Int8List : Plain<int8_t, char> {
  static constexpr std::string_view kLabel = "[]int8";
};
struct Int16List : Plain<int16_t, int16_t> {
  static constexpr std::string_view kLabel = "[]int16";
};
struct Int32List : Plain<int32_t, int64_t> {
  static constexpr std::string_view kLabel = "[]int32";
};
struct RuneList : Plain<int32_t, int64_t> {
  static constexpr std::string_view kLabel = "[]rune";
};
struct Int64List : Plain<int64_t, int64_t> {
  static constexpr std::string_view kLabel = "[]int64";
};
struct UintList : Plain<Uint, uint64_t> {
  static constexpr std::string_view kLabel = "[]uint";
};
struct Uint16List : Plain<uint16_t, uint16_t> {
  static constexpr std::string_view kLabel = "[]uint16";
};
struct Uint32List : Plain<uint32_t, int64_t> {
  static constexpr std::string_view kLabel = "[]uint32";
};
struct Uint64List : Plain<uint64_t, uint64_t> {
  static constexpr std::string_view kLabel = "[]uint64";
};

// Texts go in and out under the text rules: a copy in (null is empty), a new
// malloc'ed copy out.
struct StringFamily {
  using Elem = std::string;
  using In = const char*;
  using Out = char*;
  static constexpr std::string_view kLabel = kStringListLabel;
  static constexpr Out kFailed = nullptr;
  static base::Result<Elem> FromC(In v) { return TextIn(v); }
  static base::Result<Out> ToC(const api::Slice<Elem>& l, int64_t i) { return TextOut(l[i]); }
};

// Instructions go in as handles to a record that is copied into the list,
// and come out as handles that name the element in place in the buffer.
struct InstructionFamily {
  using Elem = runtime::Instruction;
  using In = int64_t;
  using Out = int64_t;
  static constexpr std::string_view kLabel = kInstructionListLabel;
  static constexpr Out kFailed = -1;
  static base::Result<Elem> FromC(In v) {
    auto rec = Need<runtime::Instruction>(v, kInstructionLabel);
    if (!rec.ok()) return rec.error();
    return **rec;
  }
  static base::Result<Out> ToC(const api::Slice<Elem>& l, int64_t i) {
    return Register(kInstructionLabel, l.Ref(i));
  }
};

template <typename F>
using ListOf = api::Slice<typename F::Elem>;

base::Error IndexError(int64_t i, int64_t len) {
  return base::Error(base::Format("index %lld out of range for a list of length %lld",
                                  static_cast<long long>(i), static_cast<long long>(len)));
}

template <typename F>
int64_t ListCTor() {
  return RunExport<int64_t>(-1, []() -> base::Result<int64_t> {
    return Register(F::kLabel, std::make_shared<ListOf<F>>());
  });
}

template <typename F>
int64_t ListLen(int64_t h) {
  return RunExport<int64_t>(0, [&]() -> base::Result<int64_t> {
    auto l = NeedOrNone<ListOf<F>>(h, F::kLabel);
    if (!l.ok()) return l.error();
    return *l == nullptr ? 0 : (*l)->len();
  });
}

template <typename F>
typename F::Out ListElem(int64_t h, int64_t i) {
  return RunExport<typename F::Out>(F::kFailed, [&]() -> base::Result<typename F::Out> {
    auto l = Need<ListOf<F>>(h, F::kLabel);
    if (!l.ok()) return l.error();
    const ListOf<F>& list = **l;
    if (i < 0 || i >= list.len()) return IndexError(i, list.len());
    return F::ToC(list, i);
  });
}

template <typename F>
int64_t ListSubslice(int64_t h, int64_t start, int64_t end) {
  return RunExport<int64_t>(-1, [&]() -> base::Result<int64_t> {
    auto l = NeedOrNone<ListOf<F>>(h, F::kLabel);
    if (!l.ok()) return l.error();
    // A handle that names nothing is an empty list without a buffer: only
    // the empty subslice (0, 0) exists.
    ListOf<F> list = *l == nullptr ? ListOf<F>() : **l;
    if (*l == nullptr && (start != 0 || end != 0)) return Need<ListOf<F>>(h, F::kLabel).error();
    if (!list.ValidSubslice(start, end)) {
      return base::Error(
          base::Format("slice bounds [%lld:%lld] out of range for a list of capacity %lld",
                       static_cast<long long>(start), static_cast<long long>(end),
                       static_cast<long long>(list.cap())));
    }
    return Register(F::kLabel, std::make_shared<ListOf<F>>(list.Subslice(start, end)));
  });
}

template <typename F>
void ListSet(int64_t h, int64_t i, typename F::In v) {
  RunVoidExport([&]() -> base::Status {
    auto l = Need<ListOf<F>>(h, F::kLabel);
    if (!l.ok()) return l.error();
    ListOf<F>& list = **l;
    if (i < 0 || i >= list.len()) return IndexError(i, list.len());
    auto e = F::FromC(v);
    if (!e.ok()) return e.error();
    list[i] = std::move(*e);
    return {};
  });
}

template <typename F>
void ListAppend(int64_t h, typename F::In v) {
  RunVoidExport([&]() -> base::Status {
    auto l = Need<ListOf<F>>(h, F::kLabel);
    if (!l.ok()) return l.error();
    auto e = F::FromC(v);
    if (!e.ok()) return e.error();
    (*l)->Append(std::move(*e));
    return {};
  });
}

}  // namespace
}  // namespace fenra::capi

// One family of list exports: Slice_<name>_CTor, _len, _elem, _subslice,
// _set and _append over the element family F.
#define FENRA_LIST_EXPORTS(name, F)                                                  \
  int64_t Slice_##name##_CTor(void) { return fenra::capi::ListCTor<F>(); }           \
  int64_t Slice_##name##_len(int64_t list) { return fenra::capi::ListLen<F>(list); } \
  F::Out Slice_##name##_elem(int64_t list, int64_t index) {                          \
    return fenra::capi::ListElem<F>(list, index);                                    \
  }                                                                                  \
  int64_t Slice_##name##_subslice(int64_t list, int64_t start, int64_t end) {        \
    return fenra::capi::ListSubslice<F>(list, start, end);                           \
  }                                                                                  \
  void Slice_##name##_set(int64_t list, int64_t index, F::In value) {                \
    fenra::capi::ListSet<F>(list, index, value);                                     \
  }                                                                                  \
  void Slice_##name##_append(int64_t list, F::In value) { fenra::capi::ListAppend<F>(list, value); }

extern "C" {

FENRA_LIST_EXPORTS(bool, fenra::capi::BoolList)
FENRA_LIST_EXPORTS(byte, fenra::capi::ByteList)
FENRA_LIST_EXPORTS(float32, fenra::capi::Float32List)
FENRA_LIST_EXPORTS(float64, fenra::capi::Float64List)
FENRA_LIST_EXPORTS(int, fenra::capi::IntList)
FENRA_LIST_EXPORTS(int16, fenra::capi::Int16List)
FENRA_LIST_EXPORTS(int32, fenra::capi::Int32List)
FENRA_LIST_EXPORTS(int64, fenra::capi::Int64List)
FENRA_LIST_EXPORTS(int8, fenra::capi::Int8List)
FENRA_LIST_EXPORTS(rune, fenra::capi::RuneList)
FENRA_LIST_EXPORTS(string, fenra::capi::StringFamily)
FENRA_LIST_EXPORTS(uint, fenra::capi::UintList)
FENRA_LIST_EXPORTS(uint16, fenra::capi::Uint16List)
FENRA_LIST_EXPORTS(uint32, fenra::capi::Uint32List)
FENRA_LIST_EXPORTS(uint64, fenra::capi::Uint64List)
FENRA_LIST_EXPORTS(uint8, fenra::capi::Uint8List)
FENRA_LIST_EXPORTS(fenra_Instruction, fenra::capi::InstructionFamily)

}  // extern "C"
