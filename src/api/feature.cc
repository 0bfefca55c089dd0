// The feature model: primitive types, aggregation functions, window validity,
// the JSON forms of Value and Metadata, and the shared errors.
#include "api/api.h"
#include "base/json.h"

namespace fenra::api {

std::string String(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::String: return "string";
    case PrimitiveType::Timestamp: return "timestamp";
    case PrimitiveType::Int: return "int";
    case PrimitiveType::Float: return "float";
    case PrimitiveType::IntList: return "[]int";
    case PrimitiveType::FloatList: return "[]float";
    case PrimitiveType::StringList: return "[]string";
    case PrimitiveType::TimestampList: return "[]timestamp";
    case PrimitiveType::Headless: return "headless";
    default: return "(unknown)";
  }
}

bool Scalar(PrimitiveType p) {
  // This relies on the four list types being numbered next to each other, 5 to 8; a list type
  // added outside that range would count as scalar.
  return !(p >= PrimitiveType::IntList && p <= PrimitiveType::TimestampList);
}

// Undoes Plural for the four paired types. Interface depends on a list type never mapping to
// another list type here, since that ends its recursion.
PrimitiveType Singular(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::IntList: return PrimitiveType::Int;
    case PrimitiveType::FloatList: return PrimitiveType::Float;
    case PrimitiveType::StringList: return PrimitiveType::String;
    case PrimitiveType::TimestampList: return PrimitiveType::Timestamp;
    default: return p;
  }
}

PrimitiveType Plural(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::Int: return PrimitiveType::IntList;
    case PrimitiveType::Float: return PrimitiveType::FloatList;
    case PrimitiveType::String: return PrimitiveType::StringList;
    case PrimitiveType::Timestamp: return PrimitiveType::TimestampList;
    default: return p;
  }
}

Any Interface(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::String: return Any::String("");
    case PrimitiveType::Timestamp: return Any::Time(base::Time());
    // The kind defaults to Int64, which also makes the element type of an IntList's zero value
    // int64.
    case PrimitiveType::Int: return Any::Int(0);
    case PrimitiveType::Float: return Any::Float(0.0);
    case PrimitiveType::IntList:
    case PrimitiveType::FloatList:
    case PrimitiveType::StringList:
    case PrimitiveType::TimestampList: {
      // An empty list whose element type is that of the singular zero value.
      Any zero = Interface(Singular(p));
      // For FloatList the singular zero is a Float64, giving an empty []float64. List::Of
      // allocates a buffer even for no items, so AppendJson writes [] and not null, and the
      // element type keeps NormalizeAny from turning the list into none.
      return Any::FromList(List::Of(ElemType::Of(zero.kind()), {}));
    }
    default:
      return Any::Int(static_cast<int64_t>(p));
  }
}

std::string String(WindowFn w) {
  switch (w) {
    case WindowFn::Sum: return "sum";
    case WindowFn::Avg: return "avg";
    case WindowFn::Max: return "max";
    case WindowFn::Min: return "min";
    case WindowFn::Count: return "count";
    default: return "unknown";
  }
}

bool ValidWindow(const Metadata& m) {
  // Staleness equal to freshness passes: 10 and 10 is valid, 10 and 9 is not. The first two tests
  // together also force staleness to be at least 1. Timeout plays no part.
  return m.Freshness >= 1 && m.Staleness >= m.Freshness && !m.Aggr.empty() &&
         (m.Primitive == PrimitiveType::Int || m.Primitive == PrimitiveType::Float);
}

base::Status AppendJson(std::string& out, const Value& v) {
  out += "{\"value\":";
  // A failure returns at once and leaves the text written so far in out: a script value leaves
  // {"value": behind. Callers have to drop out when the status is not ok.
  if (base::Status s = AppendJson(out, v.Value); !s.ok()) return s;
  out += ",\"timestamp\":";
  // Wrapping the timestamp in an Any reuses the quoting, layout and year check of time values, so
  // a year past 9999 fails here as well.
  if (base::Status s = AppendJson(out, Any::Time(v.Timestamp)); !s.ok()) return s;
  out += ",\"fresh\":";
  out += v.Fresh ? "true" : "false";
  out += '}';
  return {};
}

// Only strings and integers are written, so unlike the Value overload this one has no failure to
// report.
void AppendJson(std::string& out, const Metadata& m) {
  out += "{\"FQN\":";
  base::AppendJsonString(out, m.FQN);
  out += ",\"primitive\":" + std::to_string(static_cast<int64_t>(m.Primitive));
  out += ",\"aggr\":";
  // An empty list is written as null, not []; Sum and Count give [1,5], the enum's numbers rather
  // than their names.
  if (m.Aggr.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < m.Aggr.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(static_cast<int64_t>(m.Aggr[i]));
    }
    out += ']';
  }
  out += ",\"freshness\":" + std::to_string(m.Freshness);
  out += ",\"staleness\":" + std::to_string(m.Staleness);
  out += ",\"timeout\":" + std::to_string(m.Timeout);
  out += ",\"builder\":";
  base::AppendJsonString(out, m.Builder);
  out += ",\"connector\":";
  base::AppendJsonString(out, m.DataConnector);
  out += '}';
}

// Each error is made once; identity is what Is() compares.
const base::Error& ErrUnsupportedPrimitive() {
  // Built on the first call, which the language makes thread-safe; later calls return a reference
  // to the same object. The four functions below work the same way.
  static const base::Error e("unsupported primitive");
  return e;
}
const base::Error& ErrUnsupportedAggr() {
  static const base::Error e("unsupported aggr");
  return e;
}
const base::Error& ErrFeatureNotFound() {
  static const base::Error e("feature not found");
  return e;
}
const base::Error& ErrFeatureAlreadyExists() {
  static const base::Error e("feature already exists");
  return e;
}
const base::Error& ErrInvalidPipelineContext() {
  static const base::Error e("invalid pipeline context");
  return e;
}

bool Context::Done() const {
  // A default stop_token has no stop state and reports false, so a Context with neither member set
  // is never done.
  if (stop.stop_requested()) return true;
  // Reaching the deadline exactly counts as done. The steady clock keeps changes to the system
  // time from moving it.
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace fenra::api
