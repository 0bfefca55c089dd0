// The objects that cross the C interface and how the binding holds them.
//
// Records are held by shared_ptr. A field handle (a time, logger, header-map
// or instruction-list field) is an aliasing shared_ptr to the field inside its
// record, so it names the field itself and keeps the record alive. Values of
// any type are held as shared_ptr<api::Any>; compiled programs as
// shared_ptr<const runtime::Runtime>.
#ifndef FENRA_CAPI_INTERNAL_RECORDS_H_
#define FENRA_CAPI_INTERNAL_RECORDS_H_

#include <memory>
#include <string>

#include "api/api.h"
#include "base/log.h"
#include "base/time.h"
#include "runtime/runtime.h"

namespace fenra::capi {

// The host's answer to one feature read.
struct PyVal {
  std::string Value;  // JSON text; empty means no value
  base::Time Timestamp;
  bool Fresh = false;
};

// A state builtin's call as the C interface offers it: a constructor only.
struct BasicOp {
  runtime::InstructionOp op{};
  std::string valueField;
};

// A header-map handle names a slot that holds the map (or no map): the
// Headers field of a request, or a slot of its own for a new map.
using HeaderSlot = std::shared_ptr<runtime::HeaderMap>;

// Type labels, for diagnostics.
inline constexpr std::string_view kTimeLabel = "time.Time";
inline constexpr std::string_view kLoggerLabel = "logr.Logger";

}  // namespace fenra::capi

#endif  // FENRA_CAPI_INTERNAL_RECORDS_H_
