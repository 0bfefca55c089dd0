// The feature model shared by the runtime, the engines that store features and
// the host: host values (Any), feature values and metadata, primitive types,
// aggregation windows, the shared errors and the Engine interface.
#ifndef FENRA_API_API_H_
#define FENRA_API_API_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/base.h"
#include "base/time.h"
#include "starlark/starlark.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace fenra::api {

// Host values ---------------------------------------------------------------

// The kinds of host values. Integer and float kinds keep their width, so a
// typed list of int32 stays one.
enum class Kind : uint8_t {
  None, Bool,
  Int, Int8, Int16, Int32, Int64,
  Uint, Uint8, Uint16, Uint32, Uint64,
  Float32, Float64,
  String, Time, List, Map, Proto, Script,
};

// The name of a kind as the host's type system spells it ("int64", "string",
// "time.Time", "[]any" for lists, "map[string]any", ...).
std::string_view KindName(Kind k);

// The element type of a list: untyped (any kind per element), one kind, or a
// list of some element type (so [][]int64 differs from [][]string).
class ElemType {
 public:
  // Untyped: elements of any kind.
  ElemType() = default;
  static ElemType Of(Kind k) { return ElemType(k, nullptr); }
  static ElemType ListOf(const ElemType& inner) {
    return ElemType(Kind::List, std::make_shared<const ElemType>(inner));
  }

  bool typed() const { return kind_ != Kind::None; }
  Kind kind() const { return kind_; }
  // For lists of lists, the inner lists' element type.
  const ElemType* inner() const { return inner_.get(); }
  // The list type's name: "[]any", "[]int64", "[][]string".
  std::string ListName() const;

  friend bool operator==(const ElemType& a, const ElemType& b);

 private:
  ElemType(Kind k, std::shared_ptr<const ElemType> inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_ = Kind::None;
  std::shared_ptr<const ElemType> inner_;
};

class Any;

// A view (start, length, capacity) onto an element buffer that other views may
// share, like a host slice. Without a buffer it is empty. Writes through one
// view are seen by every view of the same buffer where they overlap.
template <typename T>
class Slice {
 public:
  Slice() = default;
  // A slice holding `items` in a buffer of its own.
  static Slice Of(std::vector<T> items) {
    Slice s;
    s.len_ = s.cap_ = static_cast<int64_t>(items.size());
    s.buf_ = std::make_shared<std::vector<T>>(std::move(items));
    return s;
  }

  int64_t len() const { return len_; }
  int64_t cap() const { return cap_; }
  bool has_buffer() const { return buf_ != nullptr; }
  bool empty() const { return len_ == 0; }

  // Element i, 0 <= i < len() (unchecked).
  const T& operator[](int64_t i) const { return (*buf_)[static_cast<size_t>(start_ + i)]; }
  T& operator[](int64_t i) { return (*buf_)[static_cast<size_t>(start_ + i)]; }
  const T* begin() const { return buf_ ? buf_->data() + start_ : nullptr; }
  const T* end() const { return buf_ ? buf_->data() + start_ + len_ : nullptr; }
  // A pointer to element i that keeps the buffer alive: it names the element
  // in place, in this buffer, even after the slice moves to a new one.
  std::shared_ptr<T> Ref(int64_t i) const {
    return std::shared_ptr<T>(buf_, buf_->data() + start_ + i);
  }

  // Whether Subslice(start, end) is allowed: 0 <= start <= end <= cap().
  bool ValidSubslice(int64_t start, int64_t end) const {
    return 0 <= start && start <= end && end <= cap_;
  }
  // The view of elements start..end-1 of the same buffer (unchecked).
  Slice Subslice(int64_t start, int64_t end) const {
    Slice s = *this;
    s.start_ = start_ + start;
    s.len_ = end - start;
    s.cap_ = cap_ - start;
    return s;
  }
  // Adds v after the last element: in place when capacity is left (views
  // sharing the buffer see it), else in a new, larger buffer of this view's.
  void Append(T v) {
    if (len_ < cap_) {
      (*this)[len_++] = std::move(v);
      return;
    }
    int64_t cap = cap_ < 4 ? 4 : cap_ * 2;
    auto buf = std::make_shared<std::vector<T>>(static_cast<size_t>(cap));
    for (int64_t i = 0; i < len_; ++i) (*buf)[static_cast<size_t>(i)] = (*this)[i];
    (*buf)[static_cast<size_t>(len_)] = std::move(v);
    buf_ = std::move(buf);
    start_ = 0;
    ++len_;
    cap_ = cap;
  }

 private:
  std::shared_ptr<std::vector<T>> buf_;  // size() is the buffer's capacity
  int64_t start_ = 0;
  int64_t len_ = 0;
  int64_t cap_ = 0;
};

// A list of host values: a slice with an element type.
class List : public Slice<Any> {
 public:
  List() = default;
  explicit List(ElemType elem) : elem_(std::move(elem)) {}
  List(ElemType elem, Slice<Any> items) : Slice<Any>(std::move(items)), elem_(std::move(elem)) {}
  static List Of(ElemType elem, std::vector<Any> items);
  const ElemType& elem() const { return elem_; }
  List Subslice(int64_t start, int64_t end) const {
    return List(elem_, Slice<Any>::Subslice(start, end));
  }

 private:
  ElemType elem_;
};

// A map from text to host value, shared by reference like a host map: copies
// of a Map see each other's changes. Iteration follows insertion order.
class Map {
 public:
  Map();
  size_t size() const;
  bool empty() const { return size() == 0; }
  // The value under key, or null.
  const Any* Find(std::string_view key) const;
  // Sets key to v (a repeated key keeps its first position).
  void Set(std::string key, Any v);
  bool Erase(std::string_view key);
  void Clear();
  // Entries in insertion order.
  const std::vector<std::pair<std::string, Any>>& entries() const;
  // True when both name the same underlying map.
  bool SameAs(const Map& o) const { return data_ == o.data_; }

 private:
  struct Data;
  std::shared_ptr<Data> data_;
};

// A host value: none, bool, integers and floats of each width, text, time,
// list, map, protocol-buffer message, or a script value. Copies are cheap:
// lists and maps share their storage.
class Any {
 public:
  Any() = default;
  static Any Bool(bool b) { return Any(Kind::Bool, b); }
  // An integer of kind k (Int, Int8, ..., Int64); the value is stored as is.
  static Any Int(int64_t i, Kind k = Kind::Int64) { return Any(k, i); }
  // An unsigned integer of kind k (Uint, Uint8, ..., Uint64).
  static Any Uint(uint64_t u, Kind k = Kind::Uint64) { return Any(k, u); }
  static Any Float(double d, Kind k = Kind::Float64) { return Any(k, d); }
  static Any String(std::string s) { return Any(Kind::String, std::move(s)); }
  static Any Time(base::Time t) { return Any(Kind::Time, std::move(t)); }
  static Any FromList(api::List l) { return Any(Kind::List, std::move(l)); }
  static Any FromMap(api::Map m) { return Any(Kind::Map, std::move(m)); }
  static Any Proto(std::shared_ptr<const google::protobuf::Message> m) {
    return Any(Kind::Proto, std::move(m));
  }
  // A script value. It stays valid only while the heap that holds it lives
  // (the immortal heap, or the thread that made it).
  static Any Script(starlark::Value v) { return Any(Kind::Script, v); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_signed() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool is_unsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool is_float() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  bool bool_value() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  const std::string& string_value() const { return std::get<std::string>(v_); }
  const base::Time& time_value() const { return std::get<base::Time>(v_); }
  const api::List& list() const { return std::get<api::List>(v_); }
  api::List& list() { return std::get<api::List>(v_); }
  const api::Map& map() const { return std::get<api::Map>(v_); }
  const std::shared_ptr<const google::protobuf::Message>& proto() const {
    return std::get<std::shared_ptr<const google::protobuf::Message>>(v_);
  }
  starlark::Value script() const { return std::get<starlark::Value>(v_); }

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               base::Time, api::List, api::Map,
                               std::shared_ptr<const google::protobuf::Message>, starlark::Value>;
  template <typename T>
  Any(Kind k, T v) : kind_(k), v_(std::move(v)) {}

  Kind kind_ = Kind::None;
  Storage v_;
};

// Defined once Any is complete, which std::vector<Any> needs.
inline List List::Of(ElemType elem, std::vector<Any> items) {
  return List(std::move(elem), Slice<Any>::Of(std::move(items)));
}

// Lists whose elements all share the first element's kind become typed lists
// of that kind; an empty list becomes none; every other value is returned
// unchanged. Lists that mix kinds (or hold none) have no typed form and are
// returned untyped.
Any NormalizeAny(Any v);

// JSON ------------------------------------------------------------------------

// Appends v as JSON text the way the host's standard writer does: map keys in
// sorted byte order, times as RFC 3339 with trimmed fractions, lists of bytes
// as base64, lists without a buffer as null. Fails for NaN and infinities,
// times whose year lies outside 0..9999, and values with no JSON form.
base::Status AppendJson(std::string& out, const Any& v);
// v as JSON text.
base::Result<std::string> ToJson(const Any& v);

// Decodes one JSON value: objects become maps, arrays untyped lists, numbers
// 64-bit floats, strings texts, true/false bools, null none. Fails with the
// reader's message ("unexpected end of JSON input" for empty text).
base::Result<Any> FromJson(std::string_view text);

// The events of one JSON document, in document order, for a caller that
// builds its own values from the text (FromJson is one such caller). The
// reader applies the rules of FromJson before an event reaches the sink:
// integer literals that a float cannot hold exactly but 64 bits can come as
// Int or Uint, every other number as Float; texts and keys arrive as valid
// UTF-8 (invalid bytes and lone surrogate escapes read as U+FFFD); nesting
// deeper than FromJson allows is refused. A sink method returns false to
// stop the reading, after setting `error`.
class JsonSink {
 public:
  virtual bool Null() = 0;
  virtual bool Bool(bool b) = 0;
  virtual bool Int(int64_t i) = 0;
  virtual bool Uint(uint64_t u) = 0;
  virtual bool Float(double d) = 0;
  virtual bool String(std::string_view s) = 0;
  virtual bool StartObject() = 0;
  virtual bool Key(std::string_view k) = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;

  base::Error error;  // set by a method that returns false

 protected:
  ~JsonSink() = default;
};
// Reads text into sink. Fails with the sink's error, or with the message
// FromJson gives for the same text.
base::Status ReadJson(std::string_view text, JsonSink& sink);

// What one number literal reads as under FromJson's rules: an integer of at
// most 15 digits is a float (that holds it exactly; "-0" is negative zero),
// a longer integer that a float cannot hold exactly but 64 bits can is an
// Int or Uint, every other number the nearest float; a literal beyond the
// float range is Overflow (FromJson fails on it), and a text that is not a
// number literal of JSON's grammar is Invalid.
struct JsonNumber {
  enum Kind { Float, Int, Uint, Overflow, Invalid } kind;
  double f = 0;
  int64_t i = 0;
  uint64_t u = 0;
};
JsonNumber ReadJsonNumber(std::string_view literal);

// Feature model --------------------------------------------------------------

// Feature value types, with their list types and zero values.
enum class PrimitiveType : int64_t {
  Unknown = 0, String = 1, Timestamp = 2, Int = 3, Float = 4,
  IntList = 5, FloatList = 6, StringList = 7, TimestampList = 8, Headless = 9,
};
// "string", "[]int", ...; "(unknown)" for 0 and numbers outside the table.
std::string String(PrimitiveType p);
// False only for the four list types.
bool Scalar(PrimitiveType p);
// The element type of a list type; any other type maps to itself.
PrimitiveType Singular(PrimitiveType p);
// The list type of a scalar type; any other type maps to itself.
PrimitiveType Plural(PrimitiveType p);
// The zero value: "", the zero time, 0, 0.0, empty typed lists; for 0, 9 and
// unknown numbers the type's number itself (an Int of kind Int64).
Any Interface(PrimitiveType p);

// Aggregation functions over a time window.
enum class WindowFn : int64_t { Sum = 1, Avg = 2, Max = 3, Min = 4, Count = 5 };
// "sum", "avg", "max", "min", "count"; "unknown" otherwise.
std::string String(WindowFn w);

// A feature's value as an engine or the host supplies it.
struct Value {
  Any Value;  // none when there is no value
  base::Time Timestamp;
  bool Fresh = false;
};
// {"value":...,"timestamp":"...","fresh":...}
base::Status AppendJson(std::string& out, const Value& v);

// The description of one feature. Durations are nanoseconds.
struct Metadata {
  std::string FQN;
  PrimitiveType Primitive = PrimitiveType::Unknown;
  std::vector<WindowFn> Aggr;
  int64_t Freshness = 0;
  int64_t Staleness = 0;
  int64_t Timeout = 0;
  std::string Builder;
  std::string DataConnector;
};
// Whether the metadata describes a valid windowed feature: freshness of at
// least 1ns, staleness not shorter than freshness, at least one aggregation
// function, and an int or float primitive.
bool ValidWindow(const Metadata& m);
// {"FQN":...,"primitive":3,"aggr":[1],"freshness":ns,...,"connector":...}
void AppendJson(std::string& out, const Metadata& m);

// The shared errors, made once when the library loads. Compare with Is().
const base::Error& ErrUnsupportedPrimitive();  // "unsupported primitive"
const base::Error& ErrUnsupportedAggr();       // "unsupported aggr"
const base::Error& ErrFeatureNotFound();       // "feature not found"
const base::Error& ErrFeatureAlreadyExists();  // "feature already exists"
const base::Error& ErrInvalidPipelineContext();  // "invalid pipeline context"

// Engines --------------------------------------------------------------------

// Cancellation and a deadline for engine calls. The runtime passes it to the
// engine unchanged and never looks at it.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // True once cancelled or past the deadline.
  bool Done() const;
};

// What Engine::Get answers.
struct GetResult {
  api::Value value;
  api::Metadata metadata;
};

// The feature store's storage, implemented by the caller. `ctx` may be null.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Status Append(const Context* ctx, std::string_view fqn, std::string_view entity_id,
                              const Any& value, const base::Time& ts) = 0;
  virtual base::Result<GetResult> Get(const Context* ctx, std::string_view fqn,
                                      std::string_view entity_id) = 0;
  virtual base::Status Incr(const Context* ctx, std::string_view fqn, std::string_view entity_id,
                            const Any& value, const base::Time& ts) = 0;
  virtual base::Result<api::Metadata> Metadata(const Context* ctx, std::string_view fqn) = 0;
  virtual base::Status Set(const Context* ctx, std::string_view fqn, std::string_view entity_id,
                           const Any& value, const base::Time& ts) = 0;
  virtual base::Status Update(const Context* ctx, std::string_view fqn, std::string_view entity_id,
                              const Any& value, const base::Time& ts) = 0;
};

}  // namespace fenra::api

#endif  // FENRA_API_API_H_
