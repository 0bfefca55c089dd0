// CustomResourceDefinitions of the platform's kinds. The schema follows the
// JSON form of the records (json.cc) field by field: a field that is always
// written and may be an absent list is nullable, durations are texts in the
// duration notation, quantities are integers or texts, and the builder keeps
// whatever document it is given.
#include "resources/crd.h"

#include <yaml-cpp/yaml.h>

#include <tuple>

#include "resources/resources.h"

namespace fenra::resources {

namespace {

// Starts a schema node that the other builders then add keys to. A YAML::Node is a handle to
// shared data, so a copy is the same node; making a new one per call keeps a description set on
// one field from showing up on another.
YAML::Node Type(const char* type) {
  YAML::Node n;
  n["type"] = type;
  return n;
}

YAML::Node String(const char* description) {
  YAML::Node n = Type("string");
  n["description"] = description;
  return n;
}

// The pattern takes "0" or one or more numbers that each carry a unit: "1h30m" and "1.5s" match,
// while "90" (no unit), "-5s" (a sign) and ".5s" (no digit before the point) do not.
YAML::Node DurationField(const char* description) {
  YAML::Node n = String(description);
  n["pattern"] = "^(0|([0-9]+(\\.[0-9]*)?(ns|us|µs|ms|s|m|h))+)$";
  return n;
}

YAML::Node Int32(const char* description) {
  YAML::Node n = Type("integer");
  n["format"] = "int32";
  n["description"] = description;
  return n;
}

// A list that the JSON form writes as null when it is absent.
YAML::Node List(YAML::Node items, const char* description) {
  YAML::Node n = Type("array");
  n["description"] = description;
  n["items"] = items;
  n["nullable"] = true;
  return n;
}

// Properties are written in the order given. An empty `required` leaves the key out altogether, so
// a schema built without it accepts an object that lacks any of its properties.
YAML::Node ObjectSchema(std::vector<std::pair<const char*, YAML::Node>> props, const char* description,
                  std::vector<const char*> required = {}) {
  YAML::Node n = Type("object");
  // A null description is for the root schema in CRDManifests, which adds its own text afterwards.
  if (description != nullptr) n["description"] = description;
  // Created as a map so that a schema with no properties, such as the status of FeatureSet, is
  // written with an empty map and not with null.
  YAML::Node p(YAML::NodeType::Map);
  for (auto& [name, schema] : props) p[name] = schema;
  n["properties"] = p;
  if (!required.empty()) {
    for (const char* r : required) n["required"].push_back(r);
  }
  return n;
}

// Neither part is required, so a reference with only a name, or an empty one, passes the schema.
YAML::Node ResourceReferenceSchema(const char* description) {
  return ObjectSchema({{"name", String("The referenced object's name.")},
                 {"namespace", String("The referenced object's namespace.")}},
                description);
}

// Describes a map from free resource names to quantities. Each call builds its own nodes, because
// yaml-cpp writes one node placed twice in a document, as under both limits and requests, as an
// anchor and an alias.
YAML::Node Quantities(const char* description) {
  YAML::Node q;
  q["anyOf"].push_back(Type("integer"));
  q["anyOf"].push_back(Type("string"));
  // Applies to texts only; JSON Schema ignores a pattern for integers. "500m", "1.5Gi" and "2e3"
  // match, "1 Gi" does not.
  q["pattern"] =
      "^(\\+|-)?(([0-9]+(\\.[0-9]*)?)|(\\.[0-9]+))(([KMGTPE]i)|[numkMGTPE]|([eE](\\+|-)?(([0-9]+(\\.[0-9]*)?)|(\\.[0-9]+))))?$";
  // Kubernetes accepts types inside anyOf only next to this marker, which is also why `q` has no
  // type of its own.
  q["x-kubernetes-int-or-string"] = true;
  YAML::Node n = Type("object");
  n["description"] = description;
  n["additionalProperties"] = q;
  return n;
}

YAML::Node FeatureSpecSchema() {
  // The builder declares no schema type: any JSON document is kept as it is.
  YAML::Node builder;
  builder["description"] = "The feature's builder: a JSON document kept as written.";
  builder["nullable"] = true;
  // Without this the API server would prune the fields of the document, since the schema names
  // none of them.
  builder["x-kubernetes-preserve-unknown-fields"] = true;
  return ObjectSchema({{"primitive", String("The feature's value type.")},
                 {"freshness", DurationField("How long a value stays fresh.")},
                 {"staleness", DurationField("How long a value may be served once stale.")},
                 {"timeout", DurationField("How long computing a value may take.")},
                 {"aggr", List(String("An aggregation function."), "The aggregation functions.")},
                 {"connector", ResourceReferenceSchema("The feature's data connector.")},
                 {"builder", builder}},
                "The feature's declaration.");
}

YAML::Node FeatureSetSpecSchema() {
  return ObjectSchema({{"timeout", DurationField("How long reading the set may take.")},
                 {"features", List(String("A feature's name."), "The features of the set.")},
                 {"keyFeature", String("The set's key feature.")}},
                "The feature set's declaration.");
}

// Only an entry's name is required. One with neither a value nor a secretKeyRef passes the schema,
// and ParseConfig then skips it; where both are given, ParseConfig takes a value that is not empty
// and leaves the secret unread.
YAML::Node DataConnectorSpecSchema() {
  YAML::Node secret_ref = ObjectSchema({{"name", String("The secret's name.")},
                                  {"key", String("The key of the secret's data.")},
                                  {"optional", Type("boolean")}},
                                 "A key of a secret in the connector's namespace.", {"key"});
  // Server-side apply then replaces the reference as a whole, so a name from one writer is not
  // merged with a key from another.
  secret_ref["x-kubernetes-map-type"] = "atomic";
  YAML::Node var = ObjectSchema({{"name", String("The entry's name.")},
                           {"value", String("A plain value.")},
                           {"secretKeyRef", secret_ref}},
                          "One configuration entry: a plain value or a secret's key.", {"name"});
  YAML::Node resources = ObjectSchema({{"limits", Quantities("The most of each resource allowed.")},
                                 {"requests", Quantities("The resources asked for.")}},
                                "The connector's compute resources.");
  return ObjectSchema({{"kind", String("The connector's kind.")},
                 {"config", List(var, "The configuration entries.")},
                 {"resources", resources},
                 {"replicas", Int32("How many replicas to run.")}},
                "The data connector's declaration.");
}

// What CRDManifests needs to know about one kind. The texts are plain pointers, so they must
// outlive the record; Kinds fills them with string literals.
struct KindInfo {
  const char* kind;
  const char* list_kind;
  const char* plural;
  const char* singular;
  const char* short_name;
  YAML::Node spec;
  YAML::Node status;
  std::vector<std::tuple<const char*, const char*, const char*>> columns;  // name, type, path
};

// The order here is the order of the manifests. The schema nodes are built anew on each call, so
// callers of CRDManifests share none.
std::vector<KindInfo> Kinds() {
  std::vector<KindInfo> out;
  // Column paths repeat property names from the schema: ".spec.connector.name" relies on
  // "connector" in FeatureSpecSchema and "name" in ResourceReferenceSchema. Rename them together,
  // or the column stays blank.
  out.push_back({"Feature", "FeatureList", "features", "feature", "feat", FeatureSpecSchema(),
                 ObjectSchema({{"fqn", String("The feature's fully qualified name.")}},
                        "The feature's observed state."),
                 {{"Primitive", "string", ".spec.primitive"},
                  {"Connector", "string", ".spec.connector.name"},
                  {"FQN", "string", ".status.fqn"},
                  {"Age", "date", ".metadata.creationTimestamp"}}});
  out.push_back({"FeatureSet", "FeatureSetList", "featuresets", "featureset", "fset",
                 FeatureSetSpecSchema(), ObjectSchema({}, "The feature set's observed state."),
                 {{"Key Feature", "string", ".spec.keyFeature"},
                  {"Timeout", "string", ".spec.timeout"},
                  {"Age", "date", ".metadata.creationTimestamp"}}});
  // The Replicas column reads the status, so it shows how many run and not how many the spec asks
  // for.
  out.push_back(
      {"DataConnector", "DataConnectorList", "dataconnectors", "dataconnector", "dc",
       DataConnectorSpecSchema(),
       ObjectSchema({{"features",
                List(ResourceReferenceSchema("A feature."), "The features that use the connector.")},
               {"replicas", Int32("How many replicas run.")}},
              "The data connector's observed state."),
       {{"Kind", "string", ".spec.kind"},
        {"Replicas", "integer", ".status.replicas"},
        {"Age", "date", ".metadata.creationTimestamp"}}});
  return out;
}

// The closing newline makes the "---" that CRDManifestsYAML puts before the next document start on
// a line of its own.
std::string Emit(const YAML::Node& doc) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << doc;
  return std::string(out.c_str()) + "\n";
}

}  // namespace

std::vector<CRDManifest> CRDManifests() {
  std::vector<CRDManifest> out;
  for (const KindInfo& k : Kinds()) {
    YAML::Node crd;
    crd["apiVersion"] = "apiextensions.k8s.io/v1";
    crd["kind"] = "CustomResourceDefinition";
    // Kubernetes requires this name to be the plural, a dot and the group, so it must change along
    // with either.
    crd["metadata"]["name"] = std::string(k.plural) + "." + std::string(kGroup);
    YAML::Node spec;
    spec["group"] = std::string(kGroup);
    spec["names"]["kind"] = k.kind;
    spec["names"]["listKind"] = k.list_kind;
    spec["names"]["plural"] = k.plural;
    spec["names"]["singular"] = k.singular;
    spec["names"]["shortNames"].push_back(k.short_name);
    // The shared category lets one "kubectl get fenra" list the objects of all three kinds.
    spec["names"]["categories"].push_back("fenra");
    spec["scope"] = "Namespaced";
    YAML::Node version;
    version["name"] = std::string(kVersion);
    version["served"] = true;
    // Kubernetes wants exactly one version marked for storage, so a second version added here must
    // set this to false.
    version["storage"] = true;
    for (const auto& [name, type, path] : k.columns) {
      // Declared inside the loop because push_back keeps a handle: a single node reused for the
      // columns would make them all show the last one.
      YAML::Node col;
      col["name"] = name;
      col["type"] = type;
      col["jsonPath"] = path;
      version["additionalPrinterColumns"].push_back(col);
    }
    // An empty map switches the status subresource on; a default node would be written as null
    // instead.
    version["subresources"]["status"] = YAML::Node(YAML::NodeType::Map);
    // The metadata stays a bare object because Kubernetes checks it by its own rules.
    YAML::Node schema =
        ObjectSchema({{"apiVersion", String("The versioned schema of this object.")},
                {"kind", String("The kind of this object.")},
                {"metadata", Type("object")},
                {"spec", k.spec},
                {"status", k.status}},
               nullptr);
    schema["description"] = std::string(k.kind) + " of the fenra feature-store platform.";
    version["schema"]["openAPIV3Schema"] = schema;
    spec["versions"].push_back(version);
    crd["spec"] = spec;
    out.push_back(CRDManifest{k.kind, k.plural,
                              std::string(kGroup) + "_" + k.plural + ".yaml", Emit(crd)});
  }
  return out;
}

std::string CRDManifestsYAML() {
  std::string out;
  // The first document gets its "---" too, so the result can be appended to another stream.
  for (const CRDManifest& m : CRDManifests()) {
    out += "---\n";
    out += m.yaml;
  }
  return out;
}

}  // namespace fenra::resources
