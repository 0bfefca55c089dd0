// The record exports: constructors of ExecRequest, ExecResponse, Instruction,
// InstructionsBag, PyVal and BasicOp, and the Get and Set accessors of their
// host-visible fields.
//
// How each kind of field crosses:
// - texts, operation codes and booleans are copied in and out;
// - time, logger, header-map and instruction-list Gets register an aliasing
//   pointer to the field inside its record: the handle names the field
//   itself and keeps the record alive;
// - a value field's Get registers a copy of the value it holds (copies of
//   lists and maps share their storage), or gives -1 without an exception
//   when the field holds none.
//
// Reactions chosen where the interface leaves them open: a record handle that
// names no object or one of another kind, a time or logger Set whose handle
// names none, and a value Set from an object a value cannot hold raise the
// host's runtime error and change nothing. The failed call returns 0 (NULL
// for a text, -1 for a handle).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "capi/internal/access.h"
#include "fenra.h"

namespace fenra::capi {
namespace {

using runtime::ExecRequest;
using runtime::ExecResponse;
using runtime::Instruction;
using runtime::InstructionsBag;

template <typename R>
inline constexpr std::string_view kRecordLabel = "";
template <>
inline constexpr std::string_view kRecordLabel<ExecRequest> = "fenra.ExecRequest";
template <>
inline constexpr std::string_view kRecordLabel<ExecResponse> = "fenra.ExecResponse";
template <>
inline constexpr std::string_view kRecordLabel<Instruction> = kInstructionLabel;
template <>
inline constexpr std::string_view kRecordLabel<InstructionsBag> = "fenra.InstructionsBag";
template <>
inline constexpr std::string_view kRecordLabel<PyVal> = "fenra.PyVal";
template <>
inline constexpr std::string_view kRecordLabel<BasicOp> = "fenra.BasicOp";

template <typename R>
int64_t CTor() {
  return RunExport<int64_t>(-1, []() -> base::Result<int64_t> {
    return Register(kRecordLabel<R>, std::make_shared<R>());
  });
}

// Runs `fn` on the record behind `h`; the record's absence is the failure.
template <typename R, typename Out, typename Fn>
Out WithRecord(int64_t h, Out failed, Fn&& fn) {
  return RunExport<Out>(failed, [&]() -> base::Result<Out> {
    auto r = Need<R>(h, kRecordLabel<R>);
    if (!r.ok()) return r.error();
    return fn(*r);
  });
}

template <typename R, typename Fn>
void UpdateRecord(int64_t h, Fn&& fn) {
  RunVoidExport([&]() -> base::Status {
    auto r = Need<R>(h, kRecordLabel<R>);
    if (!r.ok()) return r.error();
    return fn(*r);
  });
}

template <typename R, std::string R::*F>
char* GetText(int64_t h) {
  return WithRecord<R>(h, static_cast<char*>(nullptr),
                       [](const std::shared_ptr<R>& r) { return TextOut(r.get()->*F); });
}

template <typename R, std::string R::*F>
void SetText(int64_t h, const char* v) {
  UpdateRecord<R>(h, [&](const std::shared_ptr<R>& r) {
    r.get()->*F = TextIn(v);
    return base::Status();
  });
}

// A handle naming the field itself: an aliasing pointer into the record.
template <typename R, typename T, T R::*F>
int64_t GetField(int64_t h, std::string_view label) {
  return WithRecord<R>(h, int64_t{-1}, [&](const std::shared_ptr<R>& r) {
    return Register(label, std::shared_ptr<T>(r, &(r.get()->*F)));
  });
}

// Copies the object of kind T behind `v` into the field; `v` must name one.
template <typename R, typename T, T R::*F>
void SetCopy(int64_t h, int64_t v, std::string_view label) {
  UpdateRecord<R>(h, [&](const std::shared_ptr<R>& r) -> base::Status {
    auto src = Need<T>(v, label);
    if (!src.ok()) return src.error();
    r.get()->*F = **src;
    return {};
  });
}

// The value a list of E becomes when a value field takes it: a typed list of
// `kind`, element by element.
template <typename E>
api::Any ElemAsAny(const E& e, api::Kind kind) {
  if constexpr (std::is_same_v<E, Bool>) {
    return api::Any::Bool(e != Bool{0});
  } else if constexpr (std::is_same_v<E, std::string>) {
    return api::Any::String(e);
  } else if constexpr (std::is_floating_point_v<E>) {
    return api::Any::Float(e, kind);
  } else if constexpr (std::is_same_v<E, Uint> || std::is_unsigned_v<E>) {
    return api::Any::Uint(static_cast<uint64_t>(e), kind);
  } else {
    return api::Any::Int(static_cast<int64_t>(e), kind);
  }
}

template <typename E>
bool ListAsAny(const std::shared_ptr<void>& obj, std::type_index type, api::Kind kind,
               api::Any* out) {
  if (type != std::type_index(typeid(api::Slice<E>))) return false;
  const auto& l = *static_cast<const api::Slice<E>*>(obj.get());
  api::ElemType elem = api::ElemType::Of(kind);
  if (!l.has_buffer()) {
    *out = api::Any::FromList(api::List(elem));
    return true;
  }
  std::vector<api::Any> items;
  items.reserve(static_cast<size_t>(l.len()));
  for (int64_t i = 0; i < l.len(); ++i) items.push_back(ElemAsAny(l[i], kind));
  *out = api::Any::FromList(api::List::Of(elem, std::move(items)));
  return true;
}

// What a value field takes from a handle: the value behind an "any" handle,
// a time, or a plain list as a typed list; none for a handle that names
// nothing. Records, maps, loggers and programs are not values.
base::Result<api::Any> AnyFromHandle(int64_t h) {
  std::shared_ptr<void> obj;
  std::type_index type = typeid(void);
  if (LookupObject(h, &obj, &type) != Found::Ok) return api::Any();
  if (type == std::type_index(typeid(api::Any))) return *static_cast<const api::Any*>(obj.get());
  if (type == std::type_index(typeid(base::Time))) {
    return api::Any::Time(*static_cast<const base::Time*>(obj.get()));
  }
  using api::Kind;
  api::Any out;
  if (ListAsAny<Bool>(obj, type, Kind::Bool, &out) ||
      ListAsAny<uint8_t>(obj, type, Kind::Uint8, &out) ||
      ListAsAny<float>(obj, type, Kind::Float32, &out) ||
      ListAsAny<double>(obj, type, Kind::Float64, &out) ||
      ListAsAny<Int>(obj, type, Kind::Int, &out) ||
      ListAsAny<int8_t>(obj, type, Kind::Int8, &out) ||
      ListAsAny<int16_t>(obj, type, Kind::Int16, &out) ||
      ListAsAny<int32_t>(obj, type, Kind::Int32, &out) ||
      ListAsAny<int64_t>(obj, type, Kind::Int64, &out) ||
      ListAsAny<Uint>(obj, type, Kind::Uint, &out) ||
      ListAsAny<uint16_t>(obj, type, Kind::Uint16, &out) ||
      ListAsAny<uint32_t>(obj, type, Kind::Uint32, &out) ||
      ListAsAny<uint64_t>(obj, type, Kind::Uint64, &out) ||
      ListAsAny<std::string>(obj, type, Kind::String, &out)) {
    return out;
  }
  return base::Error(base::Format("a value field cannot hold the object of handle %lld",
                                  static_cast<long long>(h)));
}

// A copy of the value the field holds; -1 without an exception for none.
template <typename R, api::Any R::*F>
int64_t GetAny(int64_t h) {
  return WithRecord<R>(h, int64_t{-1}, [](const std::shared_ptr<R>& r) -> int64_t {
    const api::Any& v = r.get()->*F;
    if (v.is_none()) return -1;
    return Register(kAnyLabel, std::make_shared<api::Any>(v));
  });
}

// The field takes the value behind `v`; a handle naming nothing empties it.
template <typename R, api::Any R::*F>
void SetAny(int64_t h, int64_t v) {
  UpdateRecord<R>(h, [&](const std::shared_ptr<R>& r) -> base::Status {
    auto a = AnyFromHandle(v);
    if (!a.ok()) return a.error();
    r.get()->*F = std::move(*a);
    return {};
  });
}

// The field takes a copy of the list view behind `v` (sharing its buffer);
// a handle naming nothing leaves it an empty list.
template <typename R, InstructionList R::*F>
void SetInstructions(int64_t h, int64_t v) {
  UpdateRecord<R>(h, [&](const std::shared_ptr<R>& r) -> base::Status {
    auto l = NeedOrNone<InstructionList>(v, kInstructionListLabel);
    if (!l.ok()) return l.error();
    r.get()->*F = *l == nullptr ? InstructionList() : **l;
    return {};
  });
}

}  // namespace
}  // namespace fenra::capi

using fenra::capi::BasicOp;
using fenra::capi::HeaderSlot;
using fenra::capi::InstructionList;
using fenra::capi::PyVal;
using fenra::runtime::ExecRequest;
using fenra::runtime::ExecResponse;
using fenra::runtime::Instruction;
using fenra::runtime::InstructionsBag;
namespace capi = fenra::capi;

extern "C" {

// Constructors ---------------------------------------------------------------

int64_t fenra_ExecRequest_CTor(void) { return capi::CTor<ExecRequest>(); }
int64_t fenra_ExecResponse_CTor(void) { return capi::CTor<ExecResponse>(); }
int64_t fenra_Instruction_CTor(void) { return capi::CTor<Instruction>(); }
int64_t fenra_InstructionsBag_CTor(void) { return capi::CTor<InstructionsBag>(); }
int64_t fenra_PyVal_CTor(void) { return capi::CTor<PyVal>(); }
int64_t fenra_BasicOp_CTor(void) { return capi::CTor<BasicOp>(); }

// ExecRequest ------------------------------------------------------------------

int64_t fenra_ExecRequest_Headers_Get(int64_t rec) {
  return capi::GetField<ExecRequest, HeaderSlot, &ExecRequest::Headers>(rec, capi::kHeaderMapLabel);
}
void fenra_ExecRequest_Headers_Set(int64_t rec, int64_t map) {
  // The field takes the map itself, so both handles share later changes.
  capi::UpdateRecord<ExecRequest>(rec, [&](const std::shared_ptr<ExecRequest>& r) {
    auto slot = capi::NeedOrNone<HeaderSlot>(map, capi::kHeaderMapLabel);
    if (!slot.ok()) return fenra::base::Status(slot.error());
    r->Headers = *slot == nullptr ? nullptr : **slot;
    return fenra::base::Status();
  });
}
int64_t fenra_ExecRequest_Payload_Get(int64_t rec) {
  return capi::GetAny<ExecRequest, &ExecRequest::Payload>(rec);
}
void fenra_ExecRequest_Payload_Set(int64_t rec, int64_t value) {
  capi::SetAny<ExecRequest, &ExecRequest::Payload>(rec, value);
}
char* fenra_ExecRequest_EntityID_Get(int64_t rec) {
  return capi::GetText<ExecRequest, &ExecRequest::EntityID>(rec);
}
void fenra_ExecRequest_EntityID_Set(int64_t rec, const char* value) {
  capi::SetText<ExecRequest, &ExecRequest::EntityID>(rec, value);
}
int64_t fenra_ExecRequest_Timestamp_Get(int64_t rec) {
  return capi::GetField<ExecRequest, fenra::base::Time, &ExecRequest::Timestamp>(rec,
                                                                                 capi::kTimeLabel);
}
void fenra_ExecRequest_Timestamp_Set(int64_t rec, int64_t time) {
  capi::SetCopy<ExecRequest, fenra::base::Time, &ExecRequest::Timestamp>(rec, time,
                                                                         capi::kTimeLabel);
}
int64_t fenra_ExecRequest_Logger_Get(int64_t rec) {
  return capi::GetField<ExecRequest, fenra::base::Logger, &ExecRequest::Logger>(rec,
                                                                                capi::kLoggerLabel);
}
void fenra_ExecRequest_Logger_Set(int64_t rec, int64_t logger) {
  capi::SetCopy<ExecRequest, fenra::base::Logger, &ExecRequest::Logger>(rec, logger,
                                                                        capi::kLoggerLabel);
}

// ExecResponse -----------------------------------------------------------------

int64_t fenra_ExecResponse_Value_Get(int64_t rec) {
  return capi::GetAny<ExecResponse, &ExecResponse::Value>(rec);
}
void fenra_ExecResponse_Value_Set(int64_t rec, int64_t value) {
  capi::SetAny<ExecResponse, &ExecResponse::Value>(rec, value);
}
int64_t fenra_ExecResponse_Timestamp_Get(int64_t rec) {
  return capi::GetField<ExecResponse, fenra::base::Time, &ExecResponse::Timestamp>(
      rec, capi::kTimeLabel);
}
void fenra_ExecResponse_Timestamp_Set(int64_t rec, int64_t time) {
  capi::SetCopy<ExecResponse, fenra::base::Time, &ExecResponse::Timestamp>(rec, time,
                                                                           capi::kTimeLabel);
}
char* fenra_ExecResponse_EntityID_Get(int64_t rec) {
  return capi::GetText<ExecResponse, &ExecResponse::EntityID>(rec);
}
void fenra_ExecResponse_EntityID_Set(int64_t rec, const char* value) {
  capi::SetText<ExecResponse, &ExecResponse::EntityID>(rec, value);
}
int64_t fenra_ExecResponse_Instructions_Get(int64_t rec) {
  return capi::GetField<ExecResponse, InstructionList, &ExecResponse::Instructions>(
      rec, capi::kInstructionListLabel);
}
void fenra_ExecResponse_Instructions_Set(int64_t rec, int64_t list) {
  capi::SetInstructions<ExecResponse, &ExecResponse::Instructions>(rec, list);
}

// Instruction ------------------------------------------------------------------

int64_t fenra_Instruction_Operation_Get(int64_t rec) {
  return capi::WithRecord<Instruction>(rec, int64_t{0}, [](const std::shared_ptr<Instruction>& r) {
    return static_cast<int64_t>(r->Operation);
  });
}
void fenra_Instruction_Operation_Set(int64_t rec, int64_t op) {
  // Any number is stored; the codes outside 1 to 4 read as "unknown".
  capi::UpdateRecord<Instruction>(rec, [&](const std::shared_ptr<Instruction>& r) {
    r->Operation = static_cast<fenra::runtime::InstructionOp>(op);
    return fenra::base::Status();
  });
}
char* fenra_Instruction_FQN_Get(int64_t rec) {
  return capi::GetText<Instruction, &Instruction::FQN>(rec);
}
void fenra_Instruction_FQN_Set(int64_t rec, const char* value) {
  capi::SetText<Instruction, &Instruction::FQN>(rec, value);
}
char* fenra_Instruction_EntityID_Get(int64_t rec) {
  return capi::GetText<Instruction, &Instruction::EntityID>(rec);
}
void fenra_Instruction_EntityID_Set(int64_t rec, const char* value) {
  capi::SetText<Instruction, &Instruction::EntityID>(rec, value);
}
int64_t fenra_Instruction_Timestamp_Get(int64_t rec) {
  return capi::GetField<Instruction, fenra::base::Time, &Instruction::Timestamp>(rec,
                                                                                 capi::kTimeLabel);
}
void fenra_Instruction_Timestamp_Set(int64_t rec, int64_t time) {
  capi::SetCopy<Instruction, fenra::base::Time, &Instruction::Timestamp>(rec, time,
                                                                         capi::kTimeLabel);
}
int64_t fenra_Instruction_Value_Get(int64_t rec) {
  return capi::GetAny<Instruction, &Instruction::Value>(rec);
}
void fenra_Instruction_Value_Set(int64_t rec, int64_t value) {
  capi::SetAny<Instruction, &Instruction::Value>(rec, value);
}

// InstructionsBag --------------------------------------------------------------

int64_t fenra_InstructionsBag_Instructions_Get(int64_t rec) {
  return capi::GetField<InstructionsBag, InstructionList, &InstructionsBag::Instructions>(
      rec, capi::kInstructionListLabel);
}
void fenra_InstructionsBag_Instructions_Set(int64_t rec, int64_t list) {
  capi::SetInstructions<InstructionsBag, &InstructionsBag::Instructions>(rec, list);
}

// PyVal --------------------------------------------------------------------------

char* fenra_PyVal_Value_Get(int64_t rec) { return capi::GetText<PyVal, &PyVal::Value>(rec); }
void fenra_PyVal_Value_Set(int64_t rec, const char* value) {
  capi::SetText<PyVal, &PyVal::Value>(rec, value);
}
int64_t fenra_PyVal_Timestamp_Get(int64_t rec) {
  return capi::GetField<PyVal, fenra::base::Time, &PyVal::Timestamp>(rec, capi::kTimeLabel);
}
void fenra_PyVal_Timestamp_Set(int64_t rec, int64_t time) {
  capi::SetCopy<PyVal, fenra::base::Time, &PyVal::Timestamp>(rec, time, capi::kTimeLabel);
}
char fenra_PyVal_Fresh_Get(int64_t rec) {
  return capi::WithRecord<PyVal>(
      rec, char{0}, [](const std::shared_ptr<PyVal>& r) { return r->Fresh ? char{1} : char{0}; });
}
void fenra_PyVal_Fresh_Set(int64_t rec, char fresh) {
  capi::UpdateRecord<PyVal>(rec, [&](const std::shared_ptr<PyVal>& r) {
    r->Fresh = fresh != 0;
    return fenra::base::Status();
  });
}

}  // extern "C"
