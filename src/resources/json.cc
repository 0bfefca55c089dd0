// The JSON forms of the resource records and of the object-model records
// they use.
#include "resources/internal/json.h"

#include <array>
#include <charconv>
#include <concepts>

#include "base/duration.h"
#include "resources/internal/base64.h"
#include "resources/resources.h"

namespace fenra::resources {

namespace {

using internal::JsonValue;
using internal::JsonWriter;
using Type = JsonValue::Type;

// Writing -------------------------------------------------------------------

void WriteTime(JsonWriter& w, const Time& t) {
  // The cluster writes whole seconds in UTC, and the zero time as null.
  if (t.IsZero()) {
    w.Null();
  } else {
    // Going through whole Unix seconds drops any fraction before formatting.
    w.String(Time::FromUnix(t.UnixSeconds()).FormatRFC3339());
  }
}

// Durations travel as text; the Duration overload of Decoder::Read takes them back through
// ParseDuration.
void WriteDuration(JsonWriter& w, Duration d) { w.String(base::FormatDuration(d.count())); }

// A std::map iterates in key order, so equal maps give identical output. The comma operator
// guarantees that the name is written before its value.
void WriteStringMap(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k), w.String(v);
  w.EndObject();
}

// Quantities are written as JSON strings, although the reader also accepts bare numbers.
void WriteResourceList(JsonWriter& w, const ResourceList& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k), w.String(v.String());
  w.EndObject();
}

// An unset list becomes null and an empty one becomes []. Decoder::Read for List keeps the same
// distinction, so it survives a round trip.
template <typename T, typename F>
void WriteList(JsonWriter& w, const List<T>& l, F&& write_item) {
  if (!l) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : *l) write_item(w, item);
  w.EndArray();
}

// For fields written this way, empty text and an absent member mean the same. Fields whose member
// must appear even when empty call w.Key and w.String directly.
void WriteOmitEmpty(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key), w.String(v);
}

// Writes bare members without braces, so it must be called inside an object that is already open.
// This puts kind and apiVersion beside the record's own members.
void Write(JsonWriter& w, const TypeMeta& v) {
  WriteOmitEmpty(w, "kind", v.Kind);
  WriteOmitEmpty(w, "apiVersion", v.APIVersion);
}

void Write(JsonWriter& w, const OwnerReference& v) {
  w.BeginObject();
  w.Key("apiVersion"), w.String(v.APIVersion);
  w.Key("kind"), w.String(v.Kind);
  w.Key("name"), w.String(v.Name);
  w.Key("uid"), w.String(v.UID);
  // The test is whether the flag is set, not whether it is true: an explicit false is written and
  // an unset flag is left out.
  if (v.Controller) w.Key("controller"), w.Bool(*v.Controller);
  if (v.BlockOwnerDeletion) w.Key("blockOwnerDeletion"), w.Bool(*v.BlockOwnerDeletion);
  w.EndObject();
}

void Write(JsonWriter& w, const ManagedFieldsEntry& v) {
  w.BeginObject();
  WriteOmitEmpty(w, "manager", v.Manager);
  WriteOmitEmpty(w, "operation", v.Operation);
  WriteOmitEmpty(w, "apiVersion", v.APIVersion);
  if (v.Time) w.Key("time"), WriteTime(w, *v.Time);
  WriteOmitEmpty(w, "fieldsType", v.FieldsType);
  if (v.FieldsV1) {
    w.Key("fieldsV1");
    // Empty text is not a JSON value, and passing it to Raw would fail the whole encoding. The
    // null written instead reads back as an unset field.
    if (v.FieldsV1->Raw.empty()) {
      w.Null();
    } else {
      // Raw validates and compacts the stored document. This is the one call in these writers that
      // can set the writer's error and so make Encode fail.
      w.Raw(v.FieldsV1->Raw);
    }
  }
  WriteOmitEmpty(w, "subresource", v.Subresource);
  w.EndObject();
}

void Write(JsonWriter& w, const ObjectMeta& v) {
  w.BeginObject();
  WriteOmitEmpty(w, "name", v.Name);
  WriteOmitEmpty(w, "generateName", v.GenerateName);
  WriteOmitEmpty(w, "namespace", v.Namespace);
  WriteOmitEmpty(w, "selfLink", v.SelfLink);
  WriteOmitEmpty(w, "uid", v.UID);
  WriteOmitEmpty(w, "resourceVersion", v.ResourceVersion);
  // Generation is a plain integer, so zero stands for unset and is left out, unlike the optional
  // grace period below, where a set zero is written.
  if (v.Generation != 0) w.Key("generation"), w.Int(v.Generation);
  // Written unconditionally: a zero creation time appears as null rather than being left out.
  w.Key("creationTimestamp"), WriteTime(w, v.CreationTimestamp);
  if (v.DeletionTimestamp) w.Key("deletionTimestamp"), WriteTime(w, *v.DeletionTimestamp);
  if (v.DeletionGracePeriodSeconds) {
    w.Key("deletionGracePeriodSeconds"), w.Int(*v.DeletionGracePeriodSeconds);
  }
  if (!v.Labels.empty()) w.Key("labels"), WriteStringMap(w, v.Labels);
  if (!v.Annotations.empty()) w.Key("annotations"), WriteStringMap(w, v.Annotations);
  if (!v.OwnerReferences.empty()) {
    w.Key("ownerReferences"), w.BeginArray();
    for (const OwnerReference& r : v.OwnerReferences) Write(w, r);
    w.EndArray();
  }
  if (!v.Finalizers.empty()) {
    w.Key("finalizers"), w.BeginArray();
    for (const std::string& f : v.Finalizers) w.String(f);
    w.EndArray();
  }
  // The member's JSON name differs from the field's; the reading table below makes the same
  // pairing.
  WriteOmitEmpty(w, "clusterName", v.DeprecatedClusterName);
  if (!v.ManagedFields.empty()) {
    w.Key("managedFields"), w.BeginArray();
    for (const ManagedFieldsEntry& e : v.ManagedFields) Write(w, e);
    w.EndArray();
  }
  w.EndObject();
}

void Write(JsonWriter& w, const ListMeta& v) {
  w.BeginObject();
  WriteOmitEmpty(w, "selfLink", v.SelfLink);
  WriteOmitEmpty(w, "resourceVersion", v.ResourceVersion);
  WriteOmitEmpty(w, "continue", v.Continue);
  // A set count of zero is still written, which keeps it distinct from an unknown count.
  if (v.RemainingItemCount) w.Key("remainingItemCount"), w.Int(*v.RemainingItemCount);
  w.EndObject();
}

// With both lists empty this still yields {}, so a caller that has written the name gets a value
// for it.
void Write(JsonWriter& w, const ResourceRequirements& v) {
  w.BeginObject();
  if (!v.Limits.empty()) w.Key("limits"), WriteResourceList(w, v.Limits);
  if (!v.Requests.empty()) w.Key("requests"), WriteResourceList(w, v.Requests);
  w.EndObject();
}

void Write(JsonWriter& w, const SecretKeySelector& v) {
  w.BeginObject();
  WriteOmitEmpty(w, "name", v.Name);
  // The key is written even when empty, while an empty name is left out.
  w.Key("key"), w.String(v.Key);
  if (v.Optional) w.Key("optional"), w.Bool(*v.Optional);
  w.EndObject();
}

void Write(JsonWriter& w, const Secret& v) {
  w.BeginObject();
  Write(w, v.TypeMeta);
  w.Key("metadata"), Write(w, v.ObjectMeta);
  if (v.Immutable) w.Key("immutable"), w.Bool(*v.Immutable);
  if (!v.Data.empty()) {
    w.Key("data"), w.BeginObject();
    // The bytes may be arbitrary, so they go out as Base64: the two bytes "hi" become "aGk=".
    // ReadSecretData undoes this. The stringData member below carries its texts unencoded.
    for (const auto& [k, bytes] : v.Data) w.Key(k), w.String(internal::EncodeBase64(bytes));
    w.EndObject();
  }
  if (!v.StringData.empty()) w.Key("stringData"), WriteStringMap(w, v.StringData);
  WriteOmitEmpty(w, "type", v.Type);
  w.EndObject();
}

void Write(JsonWriter& w, const ResourceReference& v) {
  w.BeginObject();
  WriteOmitEmpty(w, "name", v.Name);
  WriteOmitEmpty(w, "namespace", v.Namespace);
  w.EndObject();
}

void Write(JsonWriter& w, const FeatureBuilderKind& v) {
  w.BeginObject();
  w.Key("kind"), w.String(v.Kind);
  w.EndObject();
}

// The builder is its raw document exactly as stored: a round trip through a
// record must not change it, and writing it never fails.
void Write(JsonWriter& w, const FeatureBuilder& v) { w.Verbatim(v.MarshalJSON()); }

// Durations, aggr and builder are written whatever they hold, so an unset aggr shows as null; only
// the connector is left out when unset.
void Write(JsonWriter& w, const FeatureSpec& v) {
  w.BeginObject();
  w.Key("primitive"), w.String(v.Primitive);
  w.Key("freshness"), WriteDuration(w, v.Freshness);
  w.Key("staleness"), WriteDuration(w, v.Staleness);
  w.Key("timeout"), WriteDuration(w, v.Timeout);
  w.Key("aggr"), WriteList(w, v.Aggr, [](JsonWriter& w, const AggrType& a) { w.String(a); });
  if (v.DataConnector) w.Key("connector"), Write(w, *v.DataConnector);
  w.Key("builder"), Write(w, v.Builder);
  w.EndObject();
}

void Write(JsonWriter& w, const FeatureStatus& v) {
  w.BeginObject();
  w.Key("fqn"), w.String(v.FQN);
  w.EndObject();
}

void Write(JsonWriter& w, const FeatureSetSpec& v) {
  w.BeginObject();
  w.Key("timeout"), WriteDuration(w, v.Timeout);
  w.Key("features"),
      WriteList(w, v.Features, [](JsonWriter& w, const std::string& f) { w.String(f); });
  WriteOmitEmpty(w, "keyFeature", v.KeyFeature);
  w.EndObject();
}

// The record has nothing to write, but the caller has already written the "status" name and needs
// a value after it.
void Write(JsonWriter& w, const FeatureSetStatus&) {
  w.BeginObject();
  w.EndObject();
}

void Write(JsonWriter& w, const ConfigVar& v) {
  w.BeginObject();
  w.Key("name"), w.String(v.Name);
  // An empty value is left out, so it reads back the same as one that was never given.
  WriteOmitEmpty(w, "value", v.Value);
  if (v.SecretKeyRef) w.Key("secretKeyRef"), Write(w, *v.SecretKeyRef);
  w.EndObject();
}

void Write(JsonWriter& w, const DataConnectorSpec& v) {
  w.BeginObject();
  w.Key("kind"), w.String(v.Kind);
  w.Key("config"), WriteList(w, v.Config, [](JsonWriter& w, const ConfigVar& c) { Write(w, c); });
  w.Key("resources"), Write(w, v.Resources);
  // Replicas is optional in the spec, so an explicit zero is written and stays distinct from no
  // setting. In the status below it is a plain integer, and zero is left out.
  if (v.Replicas) w.Key("replicas"), w.Int(*v.Replicas);
  w.EndObject();
}

void Write(JsonWriter& w, const DataConnectorStatus& v) {
  w.BeginObject();
  w.Key("features"),
      WriteList(w, v.Features, [](JsonWriter& w, const ResourceReference& r) { Write(w, r); });
  if (v.Replicas != 0) w.Key("replicas"), w.Int(v.Replicas);
  w.EndObject();
}

// Shared body of the object kinds. The Write overloads live in an unnamed namespace, which
// argument-dependent lookup does not search, so those for the spec and status types must be
// declared above this template.
template <typename T>
void WriteTopLevel(JsonWriter& w, const T& v) {
  w.BeginObject();
  Write(w, v.TypeMeta);
  w.Key("metadata"), Write(w, v.ObjectMeta);
  w.Key("spec"), Write(w, v.Spec);
  w.Key("status"), Write(w, v.Status);
  w.EndObject();
}

// These plain overloads give WriteObjectList and Encode one name to call for every kind; they must
// stand above both templates for the same lookup reason.
void Write(JsonWriter& w, const Feature& v) { WriteTopLevel(w, v); }
void Write(JsonWriter& w, const FeatureSet& v) { WriteTopLevel(w, v); }
void Write(JsonWriter& w, const DataConnector& v) { WriteTopLevel(w, v); }

// Items go through the overload for their own kind, so an element has the same form in a list as
// alone, type metadata included. Unset items are written as null.
template <typename T>
void WriteObjectList(JsonWriter& w, const T& v) {
  w.BeginObject();
  Write(w, v.TypeMeta);
  w.Key("metadata"), Write(w, v.ListMeta);
  w.Key("items"), WriteList(w, v.Items, [](JsonWriter& w, const auto& item) { Write(w, item); });
  w.EndObject();
}

void Write(JsonWriter& w, const FeatureList& v) { WriteObjectList(w, v); }
void Write(JsonWriter& w, const FeatureSetList& v) { WriteObjectList(w, v); }
void Write(JsonWriter& w, const DataConnectorList& v) { WriteObjectList(w, v); }

template <typename T>
base::Result<std::string> Encode(const T& v) {
  JsonWriter w;
  Write(w, v);
  // The writer carries on after a failed raw value, so the error is looked at once, at the end,
  // and the partial text is dropped.
  if (!w.error().empty()) return w.error();
  return w.Take();
}

// Reading -------------------------------------------------------------------

// Where a value sits in the document, for error messages; built as a chain
// on the stack and spelled out only when an error needs it.
struct Path {
  // Null only for the root of a chain. Nodes point at one another and hold views of names without
  // owning anything, so a Path is good only while the Read call that made it is running.
  const Path* parent = nullptr;
  std::string_view key;  // a member name, or empty for an array element
  size_t index = 0;

  // Spells the chain from the root down by recursion. A root, then spec, config, index 2 and name
  // give "spec.config[2].name"; the root alone gives empty text, which callers treat as the whole
  // document.
  std::string String() const {
    std::string out = parent ? parent->String() : "";
    if (!key.empty()) {
      if (!out.empty()) out += '.';
      out += key;
    } else if (parent != nullptr) {
      out += base::Format("[%zu]", index);
    }
    return out;
  }
};

// Folds only the letters A to Z; other bytes must be equal, so "ApiVersion" matches "apiVersion"
// but accented letters in different case do not match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Declared ahead because the function pointer in Field names it before its definition.
class Decoder;

// One member of a record's JSON object and how to read it into the record.
struct Field {
  std::string_view name;
  // The record's type is erased so that one array can hold fields of different types. `record`
  // must point to the record type whose table holds this entry, since the function casts it back
  // unchecked.
  base::Status (*read)(const Decoder& d, const JsonValue& v, const Path& p, void* record);
};

// FieldTable<R>::kFields lists the members of record R, in order.
template <typename R>
struct FieldTable;

class Decoder {
 public:
  // `src` must be the very text the tree was parsed from, because the spans in the tree index into
  // it. It is held as a view and must outlive the decoder.
  explicit Decoder(std::string_view src) : src_(src) {}

  // Builds messages such as "cannot read a JSON number into spec.primitive, which takes a string".
  base::Error Mismatch(const JsonValue& v, const Path& path, const char* want) const {
    std::string where = path.String();
    return base::Error(base::Format("cannot read a JSON %s into %s, which takes %s", v.TypeName(),
                                    where.empty() ? "the document" : where.c_str(), want));
  }

  // Puts the path before the cause's message and keeps the cause attached. At the root there is no
  // path to add, so the cause is returned unchanged.
  static base::Error Wrap(const Path& path, const base::Error& cause) {
    std::string where = path.String();
    if (where.empty()) return cause;
    return base::Error::Wrap(base::Format("%s: %s", where.c_str(), cause.message().c_str()), cause);
  }

  // The bytes of `v` in the source text.
  std::string_view RawText(const JsonValue& v) const {
    return src_.substr(v.begin, v.end - v.begin);
  }

  // Reads an object into a record, member by member: each member goes to the
  // field whose name matches exactly, or else without regard to case; members
  // that match no field are skipped.
  template <typename R>
  requires requires { FieldTable<R>::kFields; }
  // Records with a FieldTable come here; the constraint leaves other types to the overloads below.
  // Fields the document does not mention keep what they held.
  base::Status Read(const JsonValue& v, const Path& path, R* out) const {
    const auto& fields = FieldTable<R>::kFields;
    if (v.type != Type::kObject) {
      // A null leaves the record untouched instead of clearing it; clearing is done by the
      // optional, list and map overloads.
      if (v.IsNull()) return {};
      return Mismatch(v, path, "an object");
    }
    // Members are read in document order, so when a scalar member is repeated the last one wins,
    // while repeated maps and nested records merge.
    for (size_t m = 0; m < v.items.size(); m++) {
      const std::string& key = v.keys[m];
      const Field* match = nullptr;
      for (const Field& f : fields) {
        if (f.name == key) {
          match = &f;
          break;
        }
      }
      // Runs only when no exact match was found, and stops at the first field that matches without
      // regard to case, so table order settles any tie.
      for (size_t i = 0; match == nullptr && i < std::size(fields); i++) {
        if (EqualFoldASCII(fields[i].name, key)) match = &fields[i];
      }
      if (match == nullptr) continue;
      // The path takes the table's spelling, not the document's, so errors show the canonical
      // name. The temporary Path lives until this call returns, which is as long as it is needed.
      base::Status st = match->read(*this, v.items[m], Path{&path, match->name}, out);
      // Reading stops at the first error, and fields already read stay changed.
      if (!st.ok()) return st;
    }
    return {};
  }

  base::Status Read(const JsonValue& v, const Path& path, std::string* out) const {
    // Null leaves the old text in place, as it does for booleans and integers below.
    if (v.IsNull()) return {};
    if (v.type != Type::kString) return Mismatch(v, path, "a string");
    *out = v.text;
    return {};
  }

  base::Status Read(const JsonValue& v, const Path& path, bool* out) const {
    if (v.IsNull()) return {};
    if (v.type != Type::kTrue && v.type != Type::kFalse) return Mismatch(v, path, "a boolean");
    *out = v.type == Type::kTrue;
    return {};
  }

  // Takes integers of any width; bool also satisfies the constraint, but its own non-template
  // overload is preferred.
  template <std::integral I>
  base::Status Read(const JsonValue& v, const Path& path, I* out) const {
    if (v.IsNull()) return {};
    if (v.type != Type::kNumber) return Mismatch(v, path, "an integer");
    I n;
    const char* end = v.text.data() + v.text.size();
    auto [p, ec] = std::from_chars(v.text.data(), end, n);
    // The whole literal must be consumed: for 1.5 the scan stops at the point and for 1e3 at the
    // e, so both are refused. A value too large for the type, such as 3000000000 for a signed
    // 32-bit field, fails through ec.
    if (ec != std::errc() || p != end) {
      std::string where = path.String();
      return base::Error(
          base::Format("cannot read the number %s into %s, which takes a %zu-bit integer",
                       v.text.c_str(), where.c_str(), sizeof(I) * 8));
    }
    *out = n;
    return {};
  }

  base::Status Read(const JsonValue& v, const Path& path, Time* out) const {
    // Null becomes the zero time, the reverse of what WriteTime does.
    if (v.IsNull()) {
      *out = Time();
      return {};
    }
    if (v.type != Type::kString) return Mismatch(v, path, "a time");
    base::Result<Time> t = ParseRFC3339(v.text);
    if (!t.ok()) return Wrap(path, t.error());
    *out = *t;
    return {};
  }

  base::Status Read(const JsonValue& v, const Path& path, Duration* out) const {
    // A null duration reads as the empty text, which is not a duration.
    if (v.type != Type::kString && !v.IsNull()) return Mismatch(v, path, "a duration");
    // A null therefore fails with the path in the message, whereas a member that is absent leaves
    // the duration alone.
    base::Result<int64_t> d = base::ParseDuration(v.text);
    if (!d.ok()) return Wrap(path, d.error());
    *out = Duration(*d);
    return {};
  }

  base::Status Read(const JsonValue& v, const Path& path, Quantity* out) const {
    if (v.IsNull()) {
      *out = Quantity();
      return {};
    }
    if (v.type != Type::kString && v.type != Type::kNumber) return Mismatch(v, path, "a quantity");
    // A number arrives as its source literal, so 0.5 and "0.5" are parsed from the same characters
    // with no floating-point step between.
    std::string_view text = v.text;
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    base::Result<Quantity> q = Quantity::Parse(text);
    if (!q.ok()) return Wrap(path, q.error());
    *out = *q;
    return {};
  }

  // A raw document keeps its bytes; null leaves it as it was.
  base::Status Read(const JsonValue& v, const Path&, FieldsV1* out) const {
    // The span is copied with its inner whitespace; compaction happens only when the record is
    // written.
    if (!v.IsNull()) out->Raw = RawText(v);
    return {};
  }

  base::Status Read(const JsonValue& v, const Path&, FeatureBuilder* out) const {
    // Null gets no special treatment here: the builder is handed the four bytes of the word, as it
    // would be any other text.
    out->UnmarshalJSON(RawText(v));
    return {};
  }

  // This record has no field table, so it needs its own overload. Any object is accepted and its
  // members are ignored, and the output pointer goes unnamed because nothing is stored.
  base::Status Read(const JsonValue& v, const Path& path, FeatureSetStatus*) const {
    if (v.IsNull() || v.type == Type::kObject) return {};
    return Mismatch(v, path, "an object");
  }

  template <typename T>
  base::Status Read(const JsonValue& v, const Path& path, std::optional<T>* out) const {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    // An existing value is kept and read into, so an object holding only some members updates
    // those and leaves the rest. An empty optional first gets a default value.
    if (!*out) out->emplace();
    return Read(v, path, &**out);
  }

  template <typename T>
  base::Status Read(const JsonValue& v, const Path& path, std::vector<T>* out) const {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (v.type != Type::kArray) return Mismatch(v, path, "an array");
    // Elements are read into a fresh vector and moved over only when all succeed, so an error
    // leaves the old list intact. A null among strings leaves that element empty: ["a", null]
    // gives "a" and "".
    std::vector<T> items(v.items.size());
    for (size_t i = 0; i < v.items.size(); i++) {
      // The empty key makes Path::String print the index in brackets.
      base::Status st = Read(v.items[i], Path{&path, {}, i}, &items[i]);
      if (!st.ok()) return st;
    }
    *out = std::move(items);
    return {};
  }

  template <typename T>
  base::Status Read(const JsonValue& v, const Path& path, List<T>* out) const {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    // Delegates to the vector overload, then sets the list even when there are no elements. Thus
    // [] gives a set, empty list, and null an unset one.
    std::vector<T> items;
    base::Status st = Read(v, path, &items);
    if (!st.ok()) return st;
    *out = std::move(items);
    return {};
  }

  // Maps gain the document's entries and keep their others.
  template <typename T>
  base::Status Read(const JsonValue& v, const Path& path, std::map<std::string, T>* out) const {
    if (v.IsNull()) {
      out->clear();
      return {};
    }
    if (v.type != Type::kObject) return Mismatch(v, path, "an object");
    for (size_t i = 0; i < v.items.size(); i++) {
      // A fresh value per entry means an existing key is replaced whole, not merged. Entries
      // stored before an error remain in the map.
      T value{};
      base::Status st = Read(v.items[i], Path{&path, v.keys[i]}, &value);
      if (!st.ok()) return st;
      (*out)[v.keys[i]] = std::move(value);
    }
    return {};
  }

 private:
  std::string_view src_;
};

// Reads member M of a record.
template <auto M, typename R>
base::Status ReadMember(const Decoder& d, const JsonValue& v, const Path& p, void* record) {
  // M is a compile-time pointer to member, so each instantiation fits the plain function pointer
  // in Field, and the member's type selects the Read overload.
  return d.Read(v, p, &(static_cast<R*>(record)->*M));
}

// Reads member Inner of the record's member Outer (an inline record's field).
template <auto Outer, auto Inner, typename R>
base::Status ReadInline(const Decoder& d, const JsonValue& v, const Path& p, void* record) {
  // The pointer-to-member operators group from the left: first the inline record is reached
  // through Outer, then its Inner member.
  return d.Read(v, p, &(static_cast<R*>(record)->*Outer.*Inner));
}

// A secret's "data": Base64 texts, decoded into bytes.
base::Status ReadSecretData(const Decoder& d, const JsonValue& v, const Path& path, void* record) {
  auto* out = &static_cast<Secret*>(record)->Data;
  // The texts are first read into a separate map, so the generic overload checks the JSON types
  // and undecoded text never reaches the secret.
  std::map<std::string, std::string> encoded;
  base::Status st = d.Read(v, path, &encoded);
  if (!st.ok()) return st;
  // A null only cleared the temporary map, so the secret's own data has to be cleared here to
  // match how other maps treat null.
  if (v.IsNull()) out->clear();
  for (auto& [k, text] : encoded) {
    // Adding the key to the path gives errors such as "data.token: illegal base64 data", which
    // name the entry without showing its contents. Entries decoded before the bad one stay stored.
    base::Result<std::string> bytes = internal::DecodeBase64(text);
    if (!bytes.ok()) return Decoder::Wrap(Path{&path, k}, bytes.error());
    (*out)[k] = std::move(*bytes);
  }
  return {};
}

// A table entry for member M of record R.
template <auto M, typename R>
constexpr Field Member(std::string_view name) {
  // Being constexpr, this lets the tables be built at compile time, with no start-up registration
  // or initialization order to mind.
  return Field{name, &ReadMember<M, R>};
}

// A table entry for member Inner of R's inline member Outer.
template <auto Outer, auto Inner, typename R>
constexpr Field Inline(std::string_view name) {
  // The name appears at the record's own level, so the document needs no nested object for Outer.
  return Field{name, &ReadInline<Outer, Inner, R>};
}

// The JSON name is passed separately because it cannot always be derived from the field, as with
// "connector" and DataConnector.
#define FENRA_FIELD(R, name, member) Member<&R::member, R>(name)
// Expands to two entries separated by a comma, the reading side of Write for TypeMeta. R must have
// a TypeMeta member.
#define FENRA_TYPE_FIELDS(R)                        \
  Inline<&R::TypeMeta, &TypeMeta::Kind, R>("kind"), \
      Inline<&R::TypeMeta, &TypeMeta::APIVersion, R>("apiVersion")

// Names here and in the tables below must agree with those the matching Write overload emits. A
// name present only there would be written and then silently skipped on reading, since unknown
// members are not errors.
template <>
struct FieldTable<OwnerReference> {
  using R = OwnerReference;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "apiVersion", APIVersion),
                                      FENRA_FIELD(R, "kind", Kind),
                                      FENRA_FIELD(R, "name", Name),
                                      FENRA_FIELD(R, "uid", UID),
                                      FENRA_FIELD(R, "controller", Controller),
                                      FENRA_FIELD(R, "blockOwnerDeletion", BlockOwnerDeletion)};
};

// The time and fieldsV1 entries resolve to the optional overload, so null unsets them.
template <>
struct FieldTable<ManagedFieldsEntry> {
  using R = ManagedFieldsEntry;
  static constexpr Field kFields[] = {
      FENRA_FIELD(R, "manager", Manager),        FENRA_FIELD(R, "operation", Operation),
      FENRA_FIELD(R, "apiVersion", APIVersion),  FENRA_FIELD(R, "time", Time),
      FENRA_FIELD(R, "fieldsType", FieldsType),  FENRA_FIELD(R, "fieldsV1", FieldsV1),
      FENRA_FIELD(R, "subresource", Subresource)};
};

// Nested lists and maps need nothing special here: the field's type picks the overload, which in
// turn uses the element's own table, such as the one for OwnerReference above.
template <>
struct FieldTable<ObjectMeta> {
  using R = ObjectMeta;
  static constexpr Field kFields[] = {
      FENRA_FIELD(R, "name", Name),
      FENRA_FIELD(R, "generateName", GenerateName),
      FENRA_FIELD(R, "namespace", Namespace),
      FENRA_FIELD(R, "selfLink", SelfLink),
      FENRA_FIELD(R, "uid", UID),
      FENRA_FIELD(R, "resourceVersion", ResourceVersion),
      FENRA_FIELD(R, "generation", Generation),
      FENRA_FIELD(R, "creationTimestamp", CreationTimestamp),
      FENRA_FIELD(R, "deletionTimestamp", DeletionTimestamp),
      FENRA_FIELD(R, "deletionGracePeriodSeconds", DeletionGracePeriodSeconds),
      FENRA_FIELD(R, "labels", Labels),
      FENRA_FIELD(R, "annotations", Annotations),
      FENRA_FIELD(R, "ownerReferences", OwnerReferences),
      FENRA_FIELD(R, "finalizers", Finalizers),
      FENRA_FIELD(R, "clusterName", DeprecatedClusterName),
      FENRA_FIELD(R, "managedFields", ManagedFields)};
};

template <>
struct FieldTable<ListMeta> {
  using R = ListMeta;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "selfLink", SelfLink),
                                      FENRA_FIELD(R, "resourceVersion", ResourceVersion),
                                      FENRA_FIELD(R, "continue", Continue),
                                      FENRA_FIELD(R, "remainingItemCount", RemainingItemCount)};
};

// Both entries are maps, so reading into a filled record adds to its quantities and replaces those
// with the same key.
template <>
struct FieldTable<ResourceRequirements> {
  using R = ResourceRequirements;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "limits", Limits),
                                      FENRA_FIELD(R, "requests", Requests)};
};

template <>
struct FieldTable<SecretKeySelector> {
  using R = SecretKeySelector;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "name", Name), FENRA_FIELD(R, "key", Key),
                                      FENRA_FIELD(R, "optional", Optional)};
};

template <>
struct FieldTable<Secret> {
  using R = Secret;
  // The "data" entry names its reader directly, because the generic map overload would store the
  // Base64 text instead of the decoded bytes.
  static constexpr Field kFields[] = {FENRA_TYPE_FIELDS(R),
                                      FENRA_FIELD(R, "metadata", ObjectMeta),
                                      FENRA_FIELD(R, "immutable", Immutable),
                                      Field{"data", &ReadSecretData},
                                      FENRA_FIELD(R, "stringData", StringData),
                                      FENRA_FIELD(R, "type", Type)};
};

template <>
struct FieldTable<ResourceReference> {
  using R = ResourceReference;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "name", Name),
                                      FENRA_FIELD(R, "namespace", Namespace)};
};

template <>
struct FieldTable<FeatureBuilderKind> {
  static constexpr Field kFields[] = {FENRA_FIELD(FeatureBuilderKind, "kind", Kind)};
};

// The three durations refuse null, unlike the text fields, so a document that wants to leave one
// alone must omit it.
template <>
struct FieldTable<FeatureSpec> {
  using R = FeatureSpec;
  static constexpr Field kFields[] = {
      FENRA_FIELD(R, "primitive", Primitive), FENRA_FIELD(R, "freshness", Freshness),
      FENRA_FIELD(R, "staleness", Staleness), FENRA_FIELD(R, "timeout", Timeout),
      FENRA_FIELD(R, "aggr", Aggr),           FENRA_FIELD(R, "connector", DataConnector),
      FENRA_FIELD(R, "builder", Builder)};
};

template <>
struct FieldTable<FeatureStatus> {
  static constexpr Field kFields[] = {FENRA_FIELD(FeatureStatus, "fqn", FQN)};
};

// FeatureSetStatus has no table like this one: an array cannot have zero elements, so Decoder
// handles that type by overload.
template <>
struct FieldTable<FeatureSetSpec> {
  using R = FeatureSetSpec;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "timeout", Timeout),
                                      FENRA_FIELD(R, "features", Features),
                                      FENRA_FIELD(R, "keyFeature", KeyFeature)};
};

template <>
struct FieldTable<ConfigVar> {
  using R = ConfigVar;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "name", Name), FENRA_FIELD(R, "value", Value),
                                      FENRA_FIELD(R, "secretKeyRef", SecretKeyRef)};
};

// A null "replicas" unsets the optional here, whereas in the status table below the plain integer
// would keep its old value.
template <>
struct FieldTable<DataConnectorSpec> {
  using R = DataConnectorSpec;
  static constexpr Field kFields[] = {
      FENRA_FIELD(R, "kind", Kind), FENRA_FIELD(R, "config", Config),
      FENRA_FIELD(R, "resources", Resources), FENRA_FIELD(R, "replicas", Replicas)};
};

template <>
struct FieldTable<DataConnectorStatus> {
  using R = DataConnectorStatus;
  static constexpr Field kFields[] = {FENRA_FIELD(R, "features", Features),
                                      FENRA_FIELD(R, "replicas", Replicas)};
};

// The three object kinds: type metadata inline, then metadata, spec and status.
template <typename R>
struct ObjectFields {
  // The "metadata" name maps to ObjectMeta here and to ListMeta in ListFields, which is why the
  // two families have separate templates.
  static constexpr Field kFields[] = {FENRA_TYPE_FIELDS(R), FENRA_FIELD(R, "metadata", ObjectMeta),
                                      FENRA_FIELD(R, "spec", Spec),
                                      FENRA_FIELD(R, "status", Status)};
};
// Inheriting kFields is enough to satisfy the constraint on Decoder::Read, so each kind needs only
// this line.
template <>
struct FieldTable<Feature> : ObjectFields<Feature> {};
template <>
struct FieldTable<FeatureSet> : ObjectFields<FeatureSet> {};
template <>
struct FieldTable<DataConnector> : ObjectFields<DataConnector> {};

// The three list kinds: type metadata inline, then list metadata and items.
template <typename R>
struct ListFields {
  static constexpr Field kFields[] = {FENRA_TYPE_FIELDS(R), FENRA_FIELD(R, "metadata", ListMeta),
                                      FENRA_FIELD(R, "items", Items)};
};
// Reading "items" leads back to the table of the element's kind, one Read call per object.
template <>
struct FieldTable<FeatureList> : ListFields<FeatureList> {};
template <>
struct FieldTable<FeatureSetList> : ListFields<FeatureSetList> {};
template <>
struct FieldTable<DataConnectorList> : ListFields<DataConnectorList> {};

#undef FENRA_FIELD
#undef FENRA_TYPE_FIELDS

// A syntax error anywhere is found before the record is touched, because the whole text is parsed
// first. A type mismatch comes later and can leave the record partly filled.
template <typename T>
base::Status Decode(std::string_view json, T* out) {
  base::Result<JsonValue> doc = internal::ParseJson(json);
  if (!doc.ok()) return doc.error();
  // `out` is not reset beforehand, so decoding into a used record merges with it; pass a fresh one
  // to get only the document's contents. The same text goes to the parser and the decoder, as the
  // spans require.
  return Decoder(json).Read(*doc, Path{}, out);
}

}  // namespace

// Defines the public pair of functions for a record, forwarding to the templates in the unnamed
// namespace, which other source files cannot reach.
#define FENRA_RESOURCES_JSON(T)                                          \
  base::Result<std::string> EncodeJson(const T& v) { return Encode(v); } \
  base::Status DecodeJson(std::string_view json, T* out) { return Decode(json, out); }

// A type listed here needs a Write overload, plus either a field table or its own Decoder::Read
// overload. Records used only inside others, such as OwnerReference, have those but no public
// pair.
FENRA_RESOURCES_JSON(Feature)
FENRA_RESOURCES_JSON(FeatureList)
FENRA_RESOURCES_JSON(FeatureSpec)
FENRA_RESOURCES_JSON(FeatureStatus)
FENRA_RESOURCES_JSON(FeatureBuilder)
FENRA_RESOURCES_JSON(FeatureBuilderKind)
FENRA_RESOURCES_JSON(FeatureSet)
FENRA_RESOURCES_JSON(FeatureSetList)
FENRA_RESOURCES_JSON(FeatureSetSpec)
FENRA_RESOURCES_JSON(FeatureSetStatus)
FENRA_RESOURCES_JSON(DataConnector)
FENRA_RESOURCES_JSON(DataConnectorList)
FENRA_RESOURCES_JSON(DataConnectorSpec)
FENRA_RESOURCES_JSON(DataConnectorStatus)
FENRA_RESOURCES_JSON(ConfigVar)
FENRA_RESOURCES_JSON(ResourceReference)
FENRA_RESOURCES_JSON(ObjectMeta)
FENRA_RESOURCES_JSON(ListMeta)
FENRA_RESOURCES_JSON(ResourceRequirements)
FENRA_RESOURCES_JSON(SecretKeySelector)
FENRA_RESOURCES_JSON(Secret)

#undef FENRA_RESOURCES_JSON

}  // namespace fenra::resources
