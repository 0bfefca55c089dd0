// The part of the Kubernetes object model the resource kinds use: instants,
// durations, quantities, type/object/list metadata, resource requirements,
// secrets and secret key selectors, the generic object interface, and a
// scheme that maps group/version/kind to record types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/base.h"

namespace fenra::resources {

// A span of time in nanoseconds. In resource JSON it is a text in the
// standard duration notation, read in any form and written canonically
// ("1h0m0s", "1m30s", "500ms", "0s").
using Duration = std::chrono::nanoseconds;

// A list that tells absent (std::nullopt, written as null) from empty
// (written as []).
template <typename T>
using List = std::optional<std::vector<T>>;

// An instant with the UTC offset it was read in. The default value is the
// zero time, 0001-01-01T00:00:00Z. Two times are equal when they name the
// same instant, whatever their offsets.
class Time {
 public:
  // Seconds from the Unix epoch to the zero time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;
  // The instant `seconds` + `nanos`/1e9 after the Unix epoch, shown at `offset_seconds` east of
  // UTC.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }

  // RFC 3339 text in the time's own offset, with the fraction of a second when
  // it is not zero ("2024-05-01T10:00:00.5+02:00").
  std::string FormatRFC3339() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }

 private:
  int64_t seconds_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Reads an RFC 3339 date and time ("2006-01-02T15:04:05Z",
// "2006-01-02T15:04:05.999+07:00"); the zone offset is required.
base::Result<Time> ParseRFC3339(std::string_view text);

// A fixed-point amount of a compute resource ("500m", "1Gi", "2", "1e3").
// Read in any well-formed form, written in the canonical form of its
// notation: no fractional digits and the largest suffix that loses nothing
// ("1.5" is written "1500m", "1.5Gi" "1536Mi"). Amounts are exact to 1e-9;
// finer digits round away from zero.
class Quantity {
 public:
  // The notation a quantity was read in, kept for writing.
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  Quantity() = default;
  // Reads a quantity; fails on a malformed text or an amount too large to hold.
  static base::Result<Quantity> Parse(std::string_view text);

  // The canonical text.
  std::string String() const;
  bool IsZero() const { return nanos_ == 0; }
  Format format() const { return format_; }
  // The amount in whole units, rounded away from zero; saturates at the int64 range.
  int64_t Value() const;
  // The amount in thousandths of a unit, rounded away from zero; saturates likewise.
  int64_t MilliValue() const;

  // Equal amounts compare equal whatever their notation.
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }

 private:
  __int128 nanos_ = 0;  // the amount in units of 1e-9
  Format format_ = Format::kDecimalSI;
};

// A group, version and kind naming one type of cluster object.
struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  // The "apiVersion" text: "version" for the core group, else "group/version".
  std::string APIVersion() const;
  bool operator==(const GroupVersionKind&) const = default;
};

// A group and version of cluster kinds.
struct GroupVersion {
  std::string Group;
  std::string Version;

  // The "apiVersion" text: "version" for the core group, else "group/version".
  std::string String() const;
  GroupVersionKind WithKind(std::string kind) const { return {Group, Version, std::move(kind)}; }
  bool operator==(const GroupVersion&) const = default;
};

// The kind and API version an object carries inline at the top of its JSON.
struct TypeMeta {
  std::string Kind;        // "kind", omitted when empty
  std::string APIVersion;  // "apiVersion", omitted when empty

  // The group, version and kind read from "apiVersion" and "kind"; an
  // "apiVersion" with more than one "/" gives an empty group and version.
  resources::GroupVersionKind GroupVersionKind() const;
  // Sets "apiVersion" and "kind" from `gvk`.
  void SetGroupVersionKind(const resources::GroupVersionKind& gvk);

  bool operator==(const TypeMeta&) const = default;
};

// A reference from an object to the object that owns it.
struct OwnerReference {
  std::string APIVersion;                  // "apiVersion"
  std::string Kind;                        // "kind"
  std::string Name;                        // "name"
  std::string UID;                         // "uid"
  std::optional<bool> Controller;          // "controller", omitted when absent
  std::optional<bool> BlockOwnerDeletion;  // "blockOwnerDeletion", omitted when absent

  bool operator==(const OwnerReference&) const = default;
};

// A set of fields in the cluster's "FieldsV1" notation, kept as its raw JSON document.
struct FieldsV1 {
  std::string Raw;  // the JSON text; empty is written as null

  bool operator==(const FieldsV1&) const = default;
};

// Which manager owns which fields of an object, as the cluster records it.
struct ManagedFieldsEntry {
  std::string Manager;                          // "manager", omitted when empty
  std::string Operation;                        // "operation", omitted when empty
  std::string APIVersion;                       // "apiVersion", omitted when empty
  std::optional<resources::Time> Time;          // "time", omitted when absent
  std::string FieldsType;                       // "fieldsType", omitted when empty
  std::optional<resources::FieldsV1> FieldsV1;  // "fieldsV1", omitted when absent
  std::string Subresource;                      // "subresource", omitted when empty

  bool operator==(const ManagedFieldsEntry&) const = default;
};

// The metadata every cluster object carries under "metadata". Every field is
// omitted from JSON when empty or absent, except the creation timestamp,
// which is always written (as null when it is the zero time), as the
// cluster does.
struct ObjectMeta {
  std::string Name;                                   // "name"
  std::string GenerateName;                           // "generateName"
  std::string Namespace;                              // "namespace"
  std::string SelfLink;                               // "selfLink"
  std::string UID;                                    // "uid"
  std::string ResourceVersion;                        // "resourceVersion"
  int64_t Generation = 0;                             // "generation"
  Time CreationTimestamp;                             // "creationTimestamp"
  std::optional<Time> DeletionTimestamp;              // "deletionTimestamp"
  std::optional<int64_t> DeletionGracePeriodSeconds;  // "deletionGracePeriodSeconds"
  std::map<std::string, std::string> Labels;          // "labels"
  std::map<std::string, std::string> Annotations;     // "annotations"
  std::vector<OwnerReference> OwnerReferences;        // "ownerReferences"
  std::vector<std::string> Finalizers;                // "finalizers"
  std::string DeprecatedClusterName;                  // "clusterName" (deprecated)
  std::vector<ManagedFieldsEntry> ManagedFields;      // "managedFields"

  const std::string& GetName() const { return Name; }
  void SetName(std::string v) { Name = std::move(v); }
  const std::string& GetGenerateName() const { return GenerateName; }
  void SetGenerateName(std::string v) { GenerateName = std::move(v); }
  const std::string& GetNamespace() const { return Namespace; }
  void SetNamespace(std::string v) { Namespace = std::move(v); }
  const std::string& GetSelfLink() const { return SelfLink; }
  void SetSelfLink(std::string v) { SelfLink = std::move(v); }
  const std::string& GetUID() const { return UID; }
  void SetUID(std::string v) { UID = std::move(v); }
  const std::string& GetResourceVersion() const { return ResourceVersion; }
  void SetResourceVersion(std::string v) { ResourceVersion = std::move(v); }
  int64_t GetGeneration() const { return Generation; }
  void SetGeneration(int64_t v) { Generation = v; }
  const Time& GetCreationTimestamp() const { return CreationTimestamp; }
  void SetCreationTimestamp(Time v) { CreationTimestamp = v; }
  const std::optional<Time>& GetDeletionTimestamp() const { return DeletionTimestamp; }
  void SetDeletionTimestamp(std::optional<Time> v) { DeletionTimestamp = v; }
  const std::optional<int64_t>& GetDeletionGracePeriodSeconds() const {
    return DeletionGracePeriodSeconds;
  }
  void SetDeletionGracePeriodSeconds(std::optional<int64_t> v) { DeletionGracePeriodSeconds = v; }
  const std::map<std::string, std::string>& GetLabels() const { return Labels; }
  void SetLabels(std::map<std::string, std::string> v) { Labels = std::move(v); }
  const std::map<std::string, std::string>& GetAnnotations() const { return Annotations; }
  void SetAnnotations(std::map<std::string, std::string> v) { Annotations = std::move(v); }
  const std::vector<OwnerReference>& GetOwnerReferences() const { return OwnerReferences; }
  void SetOwnerReferences(std::vector<OwnerReference> v) { OwnerReferences = std::move(v); }
  const std::vector<std::string>& GetFinalizers() const { return Finalizers; }
  void SetFinalizers(std::vector<std::string> v) { Finalizers = std::move(v); }
  // The cluster name is deprecated and kept only so that objects round-trip.
  const std::string& GetDeprecatedClusterName() const { return DeprecatedClusterName; }
  void SetDeprecatedClusterName(std::string v) { DeprecatedClusterName = std::move(v); }
  const std::vector<ManagedFieldsEntry>& GetManagedFields() const { return ManagedFields; }
  void SetManagedFields(std::vector<ManagedFieldsEntry> v) { ManagedFields = std::move(v); }

  bool operator==(const ObjectMeta&) const = default;
};

// The metadata of a list of objects, under "metadata". Every field is
// omitted from JSON when empty or absent.
struct ListMeta {
  std::string SelfLink;                       // "selfLink"
  std::string ResourceVersion;                // "resourceVersion"
  std::string Continue;                       // "continue"
  std::optional<int64_t> RemainingItemCount;  // "remainingItemCount"

  const std::string& GetSelfLink() const { return SelfLink; }
  void SetSelfLink(std::string v) { SelfLink = std::move(v); }
  const std::string& GetResourceVersion() const { return ResourceVersion; }
  void SetResourceVersion(std::string v) { ResourceVersion = std::move(v); }
  const std::string& GetContinue() const { return Continue; }
  void SetContinue(std::string v) { Continue = std::move(v); }
  const std::optional<int64_t>& GetRemainingItemCount() const { return RemainingItemCount; }
  void SetRemainingItemCount(std::optional<int64_t> v) { RemainingItemCount = v; }

  bool operator==(const ListMeta&) const = default;
};

// Amounts of compute resources by resource name ("cpu", "memory", ...).
using ResourceList = std::map<std::string, Quantity>;

// The compute resources a workload may use (limits) and asks for (requests).
struct ResourceRequirements {
  ResourceList Limits;    // "limits", omitted when empty
  ResourceList Requests;  // "requests", omitted when empty

  bool operator==(const ResourceRequirements&) const = default;
};

// Selects one key of a secret in the referring object's namespace.
struct SecretKeySelector {
  std::string Name;              // "name", the secret's name; omitted when empty
  std::string Key;               // "key"
  std::optional<bool> Optional;  // "optional", omitted when absent

  bool operator==(const SecretKeySelector&) const = default;
};

// The base of every cluster object: its type metadata and a copy that keeps
// the dynamic type.
class Object {
 public:
  virtual ~Object() = default;
  // The object's type metadata ("kind" and "apiVersion").
  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;
  // A full, independent copy of the object.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

// Gives a record DeepCopyInto (copy into a given record) and DeepCopy (a new
// copy). The records are value types, so a copy is already full and
// independent: nested lists, maps, optional members and raw bytes included.
template <typename T>
struct DeepCopyable {
  void DeepCopyInto(T* out) const { *out = static_cast<const T&>(*this); }
  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
  bool operator==(const DeepCopyable&) const = default;
};

// DeepCopy that maps none to none.
template <typename T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in == nullptr ? nullptr : in->DeepCopy();
}
// DeepCopyObject that maps none to none.
template <typename T>
std::unique_ptr<Object> DeepCopyObject(const T* in) {
  return in == nullptr ? nullptr : in->DeepCopyObject();
}

// The common part of the three object kinds: type metadata (inline in JSON)
// and object metadata ("metadata").
template <typename T>
class TopLevelObject : public Object {
 public:
  resources::TypeMeta TypeMeta;
  resources::ObjectMeta ObjectMeta;

  resources::TypeMeta& GetObjectKind() override { return TypeMeta; }
  const resources::TypeMeta& GetObjectKind() const override { return TypeMeta; }
  resources::ObjectMeta& GetObjectMeta() { return ObjectMeta; }
  const resources::ObjectMeta& GetObjectMeta() const { return ObjectMeta; }

  void DeepCopyInto(T* out) const { *out = static_cast<const T&>(*this); }
  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
  std::unique_ptr<Object> DeepCopyObject() const override { return DeepCopy(); }

  bool operator==(const TopLevelObject& o) const {
    return TypeMeta == o.TypeMeta && ObjectMeta == o.ObjectMeta;
  }
};

// The common part of the three list kinds: type metadata (inline), list
// metadata ("metadata") and the objects ("items", null when absent).
template <typename T, typename Item>
class ObjectList : public Object {
 public:
  resources::TypeMeta TypeMeta;
  resources::ListMeta ListMeta;
  List<Item> Items;

  resources::TypeMeta& GetObjectKind() override { return TypeMeta; }
  const resources::TypeMeta& GetObjectKind() const override { return TypeMeta; }
  resources::ListMeta& GetListMeta() { return ListMeta; }
  const resources::ListMeta& GetListMeta() const { return ListMeta; }

  void DeepCopyInto(T* out) const { *out = static_cast<const T&>(*this); }
  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
  std::unique_ptr<Object> DeepCopyObject() const override { return DeepCopy(); }

  bool operator==(const ObjectList& o) const {
    return TypeMeta == o.TypeMeta && ListMeta == o.ListMeta && Items == o.Items;
  }
};

// A cluster secret: named byte values. "data" holds the values Base64-encoded
// in JSON; "stringData" is the write-only plain-text form the cluster merges
// into "data".
class Secret final : public TopLevelObject<Secret> {
 public:
  static constexpr std::string_view kKind = "Secret";

  std::optional<bool> Immutable;                  // "immutable", omitted when absent
  std::map<std::string, std::string> Data;        // "data", omitted when empty
  std::map<std::string, std::string> StringData;  // "stringData", omitted when empty
  std::string Type;                               // "type", omitted when empty

  bool operator==(const Secret&) const = default;
};

// The key by which the cluster client reads one object.
struct ObjectKey {
  std::string Namespace;
  std::string Name;

  // "namespace/name".
  std::string String() const { return Namespace + "/" + Name; }
  bool operator==(const ObjectKey&) const = default;
};

// A registry of cluster kinds by group, version and kind, with the C++
// record type of each.
class Scheme {
 public:
  // Makes a new, empty object of one kind.
  using Factory = std::function<std::unique_ptr<Object>()>;

  // Adds the record type T (which names its kind in T::kKind) under `gv`.
  template <typename T>
  base::Status AddKnownType(const GroupVersion& gv) {
    return AddKnownType(gv.WithKind(std::string(T::kKind)), std::type_index(typeid(T)),
                        [] { return std::unique_ptr<Object>(std::make_unique<T>()); });
  }
  // Adds one kind. Adding the same kind twice with the same type does
  // nothing; with another type it fails.
  base::Status AddKnownType(const GroupVersionKind& gvk, std::type_index type, Factory factory);
  // Adds the cluster's standard meta kinds for `gv`: watch events, status,
  // and the list, get, delete, create, update and patch option records.
  // They are recognised by name; this library has no record type for them.
  void AddMetaKinds(const GroupVersion& gv);

  // True when `gvk` was added.
  bool Recognizes(const GroupVersionKind& gvk) const;
  // A new empty object of `gvk`, with its type metadata set.
  base::Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  // The kind under which the dynamic type of `obj` was added.
  base::Result<GroupVersionKind> ObjectKind(const Object& obj) const;
  // Every kind added, in the order it was first added.
  std::vector<GroupVersionKind> KnownKinds() const;

 private:
  struct Entry {
    GroupVersionKind gvk;
    std::optional<std::type_index> type;  // none for the meta kinds
    Factory factory;
  };
  const Entry* Find(const GroupVersionKind& gvk) const;
  std::vector<Entry> entries_;
};

// Collects registrations of kinds for one group and version, to apply to a
// scheme later, in the order they were recorded.
class SchemeBuilder {
 public:
  explicit SchemeBuilder(GroupVersion gv) : gv_(std::move(gv)) {}

  // Records a registration that adds the kinds Ts under the builder's group
  // and version, together with the standard meta kinds.
  template <typename... Ts>
  void Register() {
    Record({std::string(Ts::kKind)...}, [gv = gv_](Scheme& s) {
      base::Status st;
      ((st.ok() ? (void)(st = s.AddKnownType<Ts>(gv)) : (void)0), ...);
      if (st.ok()) s.AddMetaKinds(gv);
      return st;
    });
  }

  // Runs every recorded registration on `scheme`, in order; stops at the first failure.
  base::Status AddToScheme(Scheme& scheme) const;
  // The kinds of each registration, in the order they were recorded.
  std::vector<std::vector<std::string>> Registrations() const;
  const GroupVersion& groupVersion() const { return gv_; }

 private:
  struct Registration {
    std::vector<std::string> kinds;
    std::function<base::Status(Scheme&)> apply;
  };
  void Record(std::vector<std::string> kinds, std::function<base::Status(Scheme&)> apply);
  GroupVersion gv_;
  std::vector<Registration> registrations_;
};

}  // namespace fenra::resources
