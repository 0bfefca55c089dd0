// The platform's cluster resource kinds: Feature, FeatureSet and
// DataConnector with their lists, in version v1alpha1 of the platform's API
// group; their JSON and protobuf forms, deep copies, naming operations,
// load-time registration, and the resolution of a connector's configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "resources/meta.h"

namespace google::protobuf {
class Descriptor;
}

namespace fenra::resources {

// The API group of the platform's kinds.
inline constexpr std::string_view kGroup = "fenra.dev";
// The API version of the platform's kinds.
inline constexpr std::string_view kVersion = "v1alpha1";
// kGroup and kVersion together.
const GroupVersion& ResourceGroupVersion();

// A reference to a namespaced object. Protobuf: name is field 1, namespace
// field 2, both optional and length-delimited.
struct ResourceReference : DeepCopyable<ResourceReference> {
  std::string Name;       // "name", omitted when empty
  std::string Namespace;  // "namespace", omitted when empty

  // "name.namespace"; neither part is checked.
  std::string FQN() const;
  // The key for reading the referenced object: namespace, then name.
  resources::ObjectKey ObjectKey() const { return {Namespace, Name}; }

  // The protobuf encoding; empty texts are left out.
  std::string Marshal() const;
  // Replaces the record with a decoded protobuf message.
  base::Status Unmarshal(std::string_view data);

  bool operator==(const ResourceReference&) const = default;
};

// The name of one aggregation function of a feature.
using AggrType = std::string;

// The kind of a feature's builder.
struct FeatureBuilderKind : DeepCopyable<FeatureBuilderKind> {
  std::string Kind;  // "kind"

  bool operator==(const FeatureBuilderKind&) const = default;
};

// A feature's builder: its kind (inline) and its raw JSON document. Its JSON
// and protobuf forms hold the raw document alone; Kind is never written and
// never filled from the document.
struct FeatureBuilder : FeatureBuilderKind {
  std::optional<std::string> Raw;  // the bytes of one JSON value; none when empty

  void DeepCopyInto(FeatureBuilder* out) const { *out = *this; }
  std::unique_ptr<FeatureBuilder> DeepCopy() const {
    return std::make_unique<FeatureBuilder>(*this);
  }

  // The raw document exactly as stored, or "null" when there is none or it is empty.
  std::string MarshalJSON() const;
  // Stores `data` as the raw document without examining it; an empty text or
  // "null" leaves the builder as it was.
  void UnmarshalJSON(std::string_view data);

  // The protobuf message { optional bytes raw = 1; }: a present raw document
  // is written even when empty, an absent one writes nothing.
  std::string Marshal() const;
  // Encodes into `buf`, which must hold Size() bytes; returns the bytes written.
  base::Result<size_t> MarshalTo(std::span<char> buf) const;
  // The length of the encoding.
  size_t Size() const;
  // Replaces the raw document with the one decoded from `data` (none when
  // the message lacks it).
  base::Status Unmarshal(std::string_view data);
  // Takes src's raw document when it has one.
  void Merge(const FeatureBuilder& src);
  // Clears the raw document; Kind is not part of the message.
  void Reset();
  // The protobuf text form ("raw: \"...\"").
  std::string String() const;
  // The protobuf message descriptor.
  static const google::protobuf::Descriptor* Descriptor();

  // For the cluster's schema generation: no schema type and no format.
  static std::vector<std::string> OpenAPISchemaType() { return {}; }
  static std::string OpenAPISchemaFormat() { return ""; }

  bool operator==(const FeatureBuilder&) const = default;
};

// The desired state of a Feature.
struct FeatureSpec : DeepCopyable<FeatureSpec> {
  std::string Primitive;                           // "primitive"
  Duration Freshness{0};                           // "freshness"
  Duration Staleness{0};                           // "staleness"
  Duration Timeout{0};                             // "timeout"
  List<AggrType> Aggr;                             // "aggr"
  std::optional<ResourceReference> DataConnector;  // "connector", omitted when absent
  FeatureBuilder Builder;                          // "builder", the raw document or null

  bool operator==(const FeatureSpec&) const = default;
};

// The observed state of a Feature.
struct FeatureStatus : DeepCopyable<FeatureStatus> {
  std::string FQN;  // "fqn"

  bool operator==(const FeatureStatus&) const = default;
};

// One feature of the platform.
class Feature final : public TopLevelObject<Feature> {
 public:
  static constexpr std::string_view kKind = "Feature";

  FeatureSpec Spec;      // "spec"
  FeatureStatus Status;  // "status"

  // "name.namespace".
  std::string FQN() const;
  // A reference to this feature.
  resources::ResourceReference ResourceReference() const;

  bool operator==(const Feature&) const = default;
};

// A list of Features.
class FeatureList final : public ObjectList<FeatureList, Feature> {
 public:
  static constexpr std::string_view kKind = "FeatureList";
  bool operator==(const FeatureList&) const = default;
};

// The desired state of a FeatureSet.
struct FeatureSetSpec : DeepCopyable<FeatureSetSpec> {
  Duration Timeout{0};         // "timeout"
  List<std::string> Features;  // "features"
  std::string KeyFeature;      // "keyFeature", omitted when empty

  bool operator==(const FeatureSetSpec&) const = default;
};

// The observed state of a FeatureSet; it has no fields.
struct FeatureSetStatus : DeepCopyable<FeatureSetStatus> {
  bool operator==(const FeatureSetStatus&) const = default;
};

// A named group of features with a key feature.
class FeatureSet final : public TopLevelObject<FeatureSet> {
 public:
  static constexpr std::string_view kKind = "FeatureSet";

  FeatureSetSpec Spec;      // "spec"
  FeatureSetStatus Status;  // "status"

  // "name.namespace".
  std::string FQN() const;

  bool operator==(const FeatureSet&) const = default;
};

// A list of FeatureSets.
class FeatureSetList final : public ObjectList<FeatureSetList, FeatureSet> {
 public:
  static constexpr std::string_view kKind = "FeatureSetList";
  bool operator==(const FeatureSetList&) const = default;
};

// One configuration entry of a data connector: a plain value or a key of a
// secret in the connector's namespace.
struct ConfigVar : DeepCopyable<ConfigVar> {
  std::string Name;                               // "name"
  std::string Value;                              // "value", omitted when empty
  std::optional<SecretKeySelector> SecretKeyRef;  // "secretKeyRef", omitted when absent

  bool operator==(const ConfigVar&) const = default;
};

// The desired state of a DataConnector.
struct DataConnectorSpec : DeepCopyable<DataConnectorSpec> {
  std::string Kind;                 // "kind"
  List<ConfigVar> Config;           // "config"
  ResourceRequirements Resources;   // "resources"
  std::optional<int32_t> Replicas;  // "replicas", omitted when absent

  bool operator==(const DataConnectorSpec&) const = default;
};

// The observed state of a DataConnector.
struct DataConnectorStatus : DeepCopyable<DataConnectorStatus> {
  List<ResourceReference> Features;  // "features"
  int32_t Replicas = 0;              // "replicas", omitted when zero

  bool operator==(const DataConnectorStatus&) const = default;
};

// A connector's configuration resolved to texts: one entry per resolved
// entry, plus "_fqn", the connector's FQN.
using ParsedConfig = std::map<std::string, std::string>;

// A read-only client of the cluster.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads the object `key` names into `obj`, whose record type says which
  // kind to read. A read in flight should end with an error soon after
  // `stop` is requested.
  virtual base::Status Get(std::stop_token stop, const ObjectKey& key, Object& obj) = 0;
};

// The most secret reads one ParseConfig call runs at the same time.
inline constexpr int kMaxConcurrentSecretReads = 8;

// A data connector: its kind, configuration, compute resources and replicas.
class DataConnector final : public TopLevelObject<DataConnector> {
 public:
  static constexpr std::string_view kKind = "DataConnector";

  DataConnectorSpec Spec;      // "spec"
  DataConnectorStatus Status;  // "status"

  // "name.namespace".
  std::string FQN() const;
  // A reference to this connector.
  resources::ResourceReference ResourceReference() const;

  // Resolves Spec.Config into a map, reading every secret-backed entry
  // concurrently through `reader` from the connector's namespace. The first
  // failing read cancels the others and is the result; the call returns only
  // after every read has ended.
  // Each distinct secret is read once, however many entries refer to it, and
  // at most kMaxConcurrentSecretReads reads run at once.
  base::Result<ParsedConfig> ParseConfig(std::stop_token ctx, Reader& reader) const;

  bool operator==(const DataConnector&) const = default;
};

// A list of DataConnectors.
class DataConnectorList final : public ObjectList<DataConnectorList, DataConnector> {
 public:
  static constexpr std::string_view kKind = "DataConnectorList";
  bool operator==(const DataConnectorList&) const = default;
};

// Registration ---------------------------------------------------------------

// The registrations of the platform's kinds: DataConnector and
// DataConnectorList, then Feature and FeatureList, then FeatureSet and
// FeatureSetList. They are recorded once, by the first call from any thread,
// before the builder is returned.
SchemeBuilder& GetSchemeBuilder();
// Makes sure the three registrations are recorded; later calls do nothing.
// The library calls it when it loads; AddToScheme and GetSchemeBuilder do not
// depend on that.
void RegisterKinds();
// Adds the platform's kinds, and the standard meta kinds of their group and
// version, to `scheme` by running the recorded registrations in order.
base::Status AddToScheme(Scheme& scheme);

// JSON -----------------------------------------------------------------------
//
// Encoding follows the cluster's wire form: fields in declaration order,
// omitted or always written as each field says, nested records always
// written, map keys sorted, and <, >, & escaped in texts. A builder's raw
// document is written byte for byte as stored. Encoding fails only when the
// raw fields document of a managed-fields entry is not valid JSON. Decoding fills the given record: members are matched by name, exactly
// or else without regard to case; unknown members are ignored, absent ones
// leave the field as it was, and null clears lists, maps and optional
// members.

base::Result<std::string> EncodeJson(const Feature& v);
base::Result<std::string> EncodeJson(const FeatureList& v);
base::Result<std::string> EncodeJson(const FeatureSpec& v);
base::Result<std::string> EncodeJson(const FeatureStatus& v);
base::Result<std::string> EncodeJson(const FeatureBuilder& v);
base::Result<std::string> EncodeJson(const FeatureBuilderKind& v);
base::Result<std::string> EncodeJson(const FeatureSet& v);
base::Result<std::string> EncodeJson(const FeatureSetList& v);
base::Result<std::string> EncodeJson(const FeatureSetSpec& v);
base::Result<std::string> EncodeJson(const FeatureSetStatus& v);
base::Result<std::string> EncodeJson(const DataConnector& v);
base::Result<std::string> EncodeJson(const DataConnectorList& v);
base::Result<std::string> EncodeJson(const DataConnectorSpec& v);
base::Result<std::string> EncodeJson(const DataConnectorStatus& v);
base::Result<std::string> EncodeJson(const ConfigVar& v);
base::Result<std::string> EncodeJson(const ResourceReference& v);
base::Result<std::string> EncodeJson(const ObjectMeta& v);
base::Result<std::string> EncodeJson(const ListMeta& v);
base::Result<std::string> EncodeJson(const ResourceRequirements& v);
base::Result<std::string> EncodeJson(const SecretKeySelector& v);
base::Result<std::string> EncodeJson(const Secret& v);

base::Status DecodeJson(std::string_view json, Feature* out);
base::Status DecodeJson(std::string_view json, FeatureList* out);
base::Status DecodeJson(std::string_view json, FeatureSpec* out);
base::Status DecodeJson(std::string_view json, FeatureStatus* out);
base::Status DecodeJson(std::string_view json, FeatureBuilder* out);
base::Status DecodeJson(std::string_view json, FeatureBuilderKind* out);
base::Status DecodeJson(std::string_view json, FeatureSet* out);
base::Status DecodeJson(std::string_view json, FeatureSetList* out);
base::Status DecodeJson(std::string_view json, FeatureSetSpec* out);
base::Status DecodeJson(std::string_view json, FeatureSetStatus* out);
base::Status DecodeJson(std::string_view json, DataConnector* out);
base::Status DecodeJson(std::string_view json, DataConnectorList* out);
base::Status DecodeJson(std::string_view json, DataConnectorSpec* out);
base::Status DecodeJson(std::string_view json, DataConnectorStatus* out);
base::Status DecodeJson(std::string_view json, ConfigVar* out);
base::Status DecodeJson(std::string_view json, ResourceReference* out);
base::Status DecodeJson(std::string_view json, ObjectMeta* out);
base::Status DecodeJson(std::string_view json, ListMeta* out);
base::Status DecodeJson(std::string_view json, ResourceRequirements* out);
base::Status DecodeJson(std::string_view json, SecretKeySelector* out);
base::Status DecodeJson(std::string_view json, Secret* out);

}  // namespace fenra::resources
