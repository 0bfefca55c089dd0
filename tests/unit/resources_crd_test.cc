// The CustomResourceDefinitions: the checked-in manifests match what the
// records generate, and each schema admits everything the records' JSON form
// writes.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "resources/crd.h"
#include "resources/internal/json.h"
#include "resources/resources.h"

namespace fenra::resources {
namespace {

using internal::JsonValue;
using namespace std::chrono_literals;

// Compares generated manifest YAML with files in the source tree, then walks encoded records
// against the schema held in that same YAML. The first test checks both the exact text and the
// identifying fields that the cluster goes by. The second encodes a filled and an empty record of
// each kind, parses the text into a JsonValue tree, and hands it with the kind's schema to
// ExpectAdmits, which recurses through both trees in step. SchemaOf joins the two halves by taking
// the schema out of the freshly generated YAML, not out of the file on disk.
TEST(CRDs, CheckedInManifestsMatchTheTypes) {
  std::vector<CRDManifest> crds = CRDManifests();
  ASSERT_EQ(crds.size(), 3u);
  for (const CRDManifest& m : crds) {
    SCOPED_TRACE(m.file_name);
    std::ifstream in(std::string(FENRA_SOURCE_DIR) + "/deploy/crds/" + m.file_name);
    ASSERT_TRUE(in.good()) << "missing; write it with: fenra crds --out deploy/crds";
    std::stringstream text;
    text << in.rdbuf();
    // The comparison is byte for byte, so a changed indent or member order fails just as a changed
    // field does.
    EXPECT_EQ(text.str(), m.yaml) << "out of date; rewrite it with: fenra crds --out deploy/crds";

    YAML::Node doc = YAML::Load(m.yaml);
    EXPECT_EQ(doc["metadata"]["name"].as<std::string>(), m.plural + ".fenra.dev");
    EXPECT_EQ(doc["spec"]["group"].as<std::string>(), "fenra.dev");
    EXPECT_EQ(doc["spec"]["names"]["kind"].as<std::string>(), m.kind);
    EXPECT_EQ(doc["spec"]["names"]["listKind"].as<std::string>(), m.kind + "List");
    EXPECT_EQ(doc["spec"]["scope"].as<std::string>(), "Namespaced");
    EXPECT_EQ(doc["spec"]["versions"][0]["name"].as<std::string>(), "v1alpha1");
    EXPECT_TRUE(doc["spec"]["versions"][0]["storage"].as<bool>());
  }
  // A search that starts and ends at position 0 is a prefix test: it yields 0 only when the text
  // opens with a document separator.
  EXPECT_EQ(CRDManifestsYAML().rfind("---\n", 0), 0u);
}

// Checks that `schema` admits `v`, naming the first place it does not.
void ExpectAdmits(const YAML::Node& schema, const JsonValue& v, const std::string& path) {
  // Each level of recursion adds its own path to the trace, so a failure deep in a record prints
  // the whole chain of members that led to it.
  SCOPED_TRACE(path);
  // A subtree with this marker takes any value, null included, so the walk has to stop before the
  // null and type checks below.
  if (schema["x-kubernetes-preserve-unknown-fields"]) return;
  if (v.IsNull()) {
    EXPECT_TRUE(schema["nullable"] && schema["nullable"].as<bool>()) << "null is not admitted";
    return;
  }
  // The marker alone settles the matter here; it is tested before the type lookup because such a
  // node need not carry a type.
  if (schema["x-kubernetes-int-or-string"]) {
    EXPECT_TRUE(v.type == JsonValue::Type::kString || v.type == JsonValue::Type::kNumber);
    return;
  }
  ASSERT_TRUE(schema["type"]) << "no type";
  std::string type = schema["type"].as<std::string>();
  switch (v.type) {
    case JsonValue::Type::kString:
      EXPECT_EQ(type, "string");
      break;
    case JsonValue::Type::kNumber:
      // Numbers are matched against integer alone, so a record that starts writing a schema type
      // of number would fail here.
      EXPECT_EQ(type, "integer");
      break;
    case JsonValue::Type::kTrue:
    case JsonValue::Type::kFalse:
      EXPECT_EQ(type, "boolean");
      break;
    case JsonValue::Type::kArray:
      // A failed ASSERT returns from this call only; the caller goes on to the remaining members
      // and can report those too.
      ASSERT_EQ(type, "array");
      for (size_t i = 0; i < v.items.size(); i++) {
        ExpectAdmits(schema["items"], v.items[i], path + "[" + std::to_string(i) + "]");
      }
      break;
    case JsonValue::Type::kObject:
      ASSERT_EQ(type, "object");
      // Paths grow by a dot and the member name from an empty root, so this matches the top-level
      // metadata and not, say, .spec.metadata.
      if (path == ".metadata") return;  // the cluster's own schema
      // Objects keep names and values in two parallel lists: keys[i] names items[i].
      for (size_t i = 0; i < v.keys.size(); i++) {
        // Fixed members are looked up first; map entries such as a resource name fall back to
        // additionalProperties. Testing properties before indexing into it matters because
        // yaml-cpp throws when a missing node is indexed.
        bool named = schema["properties"] && schema["properties"][v.keys[i]];
        YAML::Node sub =
            named ? schema["properties"][v.keys[i]] : schema["additionalProperties"];
        ASSERT_TRUE(sub) << "no schema for member " << v.keys[i];
        ExpectAdmits(sub, v.items[i], path + "." + v.keys[i]);
      }
      break;
    default:
      break;
  }
}

YAML::Node SchemaOf(const std::string& kind) {
  for (const CRDManifest& m : CRDManifests()) {
    if (m.kind == kind) {
      return YAML::Load(m.yaml)["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
    }
  }
  return YAML::Node();
}

TEST(CRDs, SchemasAdmitEverythingTheRecordsWrite) {
  Feature full;
  full.TypeMeta = {"Feature", "fenra.dev/v1alpha1"};
  full.ObjectMeta.Name = "clicks";
  full.ObjectMeta.Namespace = "default";
  full.Spec.Primitive = "int";
  full.Spec.Freshness = Duration(90s);
  full.Spec.Aggr = std::vector<AggrType>{"sum", "count"};
  full.Spec.DataConnector = ResourceReference();
  full.Spec.DataConnector->Name = "kafka";
  full.Spec.DataConnector->Namespace = "data";
  // The document mixes a string, a number, a nested object and a null, so no single item type
  // would describe its array.
  full.Spec.Builder.Raw = R"({"kind":"sql","q":[1,{"x":null}]})";
  full.Status.FQN = "clicks.default";
  Feature empty;  // absent lists and builder are written as null

  FeatureSet set;
  set.Spec.Features = std::vector<std::string>{"a", "b"};
  set.Spec.KeyFeature = "a";
  FeatureSet empty_set;

  DataConnector dc;
  ConfigVar plain;
  plain.Name = "brokers";
  plain.Value = "b:9092";
  ConfigVar secret;
  secret.Name = "password";
  // The true flag gives the walk a boolean to check.
  secret.SecretKeyRef = SecretKeySelector{"db", "pw", true};
  dc.Spec.Kind = "kafka";
  dc.Spec.Config = std::vector<ConfigVar>{plain, secret};
  dc.Spec.Resources.Limits["cpu"] = Quantity::Parse("500m").value();
  dc.Spec.Resources.Requests["memory"] = Quantity::Parse("1Gi").value();
  dc.Spec.Replicas = 2;
  dc.Status.Features = std::vector<ResourceReference>{full.ResourceReference()};
  dc.Status.Replicas = 2;
  DataConnector empty_dc;

  struct Case {
    const char* kind;
    std::string json;
  };
  std::vector<Case> cases = {
      {"Feature", EncodeJson(full).value()},       {"Feature", EncodeJson(empty).value()},
      {"FeatureSet", EncodeJson(set).value()},     {"FeatureSet", EncodeJson(empty_set).value()},
      {"DataConnector", EncodeJson(dc).value()},   {"DataConnector", EncodeJson(empty_dc).value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<JsonValue> doc = internal::ParseJson(c.json);
    ASSERT_TRUE(doc.ok());
    YAML::Node schema = SchemaOf(c.kind);
    ASSERT_TRUE(schema);
    ExpectAdmits(schema, *doc, "");
  }
}

}  // namespace
}  // namespace fenra::resources
