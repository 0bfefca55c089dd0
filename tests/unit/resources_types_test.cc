// The resource kinds: JSON forms, deep copies, naming, metadata access,
// quantities and times, the builder's JSON and protobuf forms, and the
// registration of the kinds.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "resources/resources.h"

namespace fenra::resources {
namespace {

using namespace std::chrono_literals;

// JSON -----------------------------------------------------------------------

// One record, the exact text it is written as, and whether the text reads
// back into an equal record.
struct JsonCase {
  std::string name;
  // The callbacks hide the record's type, which lets cases for different record types sit in one
  // vector.
  std::function<base::Result<std::string>()> encode;
  // On failure the returned text says which step went wrong, so the test can compare it with the
  // empty string and print the reason.
  std::function<std::string(const std::string&)> roundtrip;  // "" when it reads back equal
  std::string want;
};

template <typename T>
JsonCase Case(std::string name, T value, std::string want) {
  // Both callbacks need the record after this function has returned, and std::function needs
  // captures that can be copied, so they share ownership of one instance.
  auto shared = std::make_shared<T>(std::move(value));
  return JsonCase{std::move(name), [shared] { return EncodeJson(*shared); },
                  [shared](const std::string& text) -> std::string {
                    // Decoding starts from a default record, so a field that the text fails to
                    // carry shows up as a difference from the original.
                    T back;
                    base::Status st = DecodeJson(text, &back);
                    if (!st.ok()) return "decode failed: " + st.error().message();
                    if (!(back == *shared)) return "decoded record differs";
                    // Equality covers the fields; writing the decoded record once more also checks
                    // that the text itself is stable.
                    base::Result<std::string> again = EncodeJson(back);
                    if (!again.ok()) return "re-encode failed";
                    if (*again != text) return "re-encoded as " + *again;
                    return "";
                  },
                  std::move(want)};
}

Time At(int64_t unix) { return Time::FromUnix(unix); }

// Builds the filled record shared by the JSON case and the deep copy test. A change to a value
// here must be matched by the expected text in JsonCases and by the literals in that copy test.
Feature FullFeature() {
  Feature f;
  f.TypeMeta.Kind = "Feature";
  f.TypeMeta.APIVersion = "fenra.dev/v1alpha1";
  f.ObjectMeta.Name = "clicks";
  f.ObjectMeta.Namespace = "default";
  // The labels are given out of order on purpose of the check: the expected text lists app before
  // team, as map keys are written sorted.
  f.ObjectMeta.Labels = {{"team", "ads"}, {"app", "web"}};
  f.ObjectMeta.CreationTimestamp = At(1700000000);
  f.Spec.Primitive = "int";
  f.Spec.Freshness = 90s;
  f.Spec.Staleness = 1h;
  f.Spec.Timeout = 500ms;
  f.Spec.Aggr = std::vector<AggrType>{"sum", "count"};
  f.Spec.DataConnector = ResourceReference();
  f.Spec.DataConnector->Name = "kafka";
  f.Spec.DataConnector->Namespace = "data";
  // The JSON text does not carry this value, so JsonCases clears it before comparing the decoded
  // record with the original.
  f.Spec.Builder.Kind = "ignored";
  // The trailing zero of 1.50 would be lost if the document were parsed and printed again, so it
  // shows that the text is kept as it came.
  f.Spec.Builder.Raw = R"({"kind":"sql","options":{"q":1.50}})";
  f.Status.FQN = "clicks.default";
  return f;
}

ObjectMeta FullObjectMeta() {
  ObjectMeta m;
  m.Name = "n";
  m.GenerateName = "n-";
  m.Namespace = "ns";
  m.SelfLink = "/self";
  m.UID = "u-1";
  m.ResourceVersion = "42";
  m.Generation = 7;
  // Unix second 0 is a real time and is written as 1970-01-01T00:00:00Z. The unset time is the
  // start of year 1, which is written as null.
  m.CreationTimestamp = At(0);
  // 86400 seconds are one day, hence 1970-01-02T00:00:00Z in the expected text.
  m.DeletionTimestamp = At(86400);
  m.DeletionGracePeriodSeconds = 30;
  m.Labels = {{"a", "1"}};
  m.Annotations = {{"note", "x"}};
  OwnerReference owner;
  owner.APIVersion = "v1";
  owner.Kind = "Pod";
  owner.Name = "p";
  owner.UID = "u-2";
  owner.Controller = true;
  m.OwnerReferences = {owner};
  m.Finalizers = {"f1", "f2"};
  m.DeprecatedClusterName = "c";
  ManagedFieldsEntry mf;
  mf.Manager = "kubectl";
  mf.Operation = "Apply";
  mf.Time = At(60);
  mf.FieldsType = "FieldsV1";
  // The held text is put into the output as a JSON object, not as a quoted string.
  mf.FieldsV1 = FieldsV1{R"({"f:spec":{}})"};
  m.ManagedFields = {mf};
  return m;
}

// The expected texts fix the member order as well as the values, since they are compared as whole
// strings. Between them the cases show which unset members are left out and which are written as
// null, an empty object or a zero duration.
std::vector<JsonCase> JsonCases() {
  std::vector<JsonCase> cases;
  // Unset members differ in form: the creation time and the feature list become null, the timeout
  // becomes 0s, and the key feature is left out.
  cases.push_back(Case("empty feature set", FeatureSet(),
                       R"({"metadata":{"creationTimestamp":null},)"
                       R"("spec":{"timeout":"0s","features":null},"status":{}})"));
  DataConnectorStatus zero;
  cases.push_back(Case("status with no features and no replicas", zero, R"({"features":null})"));
  DataConnectorStatus some;
  // A list that is present but empty is written as [], while the absent one in the case above is
  // written as null. Decoding has to keep the two apart for the records to compare equal.
  some.Features = std::vector<ResourceReference>{};
  some.Replicas = 3;
  cases.push_back(Case("status with an empty list", some, R"({"features":[],"replicas":3})"));
  ConfigVar only_name;
  only_name.Name = "host";
  cases.push_back(Case("config entry with only a name", only_name, R"({"name":"host"})"));
  ConfigVar secret_ref;
  secret_ref.Name = "password";
  secret_ref.SecretKeyRef = SecretKeySelector();
  secret_ref.SecretKeyRef->Name = "db";
  secret_ref.SecretKeyRef->Key = "pw";
  // An explicit false is written out, unlike the selector's unset state; the config entry above
  // likewise omits the whole reference when none is set.
  secret_ref.SecretKeyRef->Optional = false;
  cases.push_back(Case("config entry from a secret", secret_ref,
                       R"({"name":"password","secretKeyRef":{"name":"db","key":"pw",)"
                       R"("optional":false}})"));
  cases.push_back(Case("empty reference", ResourceReference(), "{}"));
  ResourceReference ref;
  ref.Namespace = "ns";
  cases.push_back(Case("reference with a namespace only", ref, R"({"namespace":"ns"})"));
  // The absent connector is dropped from the text, whereas the absent aggregation list and builder
  // are written as null.
  FeatureSpec bare;
  cases.push_back(Case("bare feature spec", bare,
                       R"({"primitive":"","freshness":"0s","staleness":"0s","timeout":"0s",)"
                       R"("aggr":null,"builder":null})"));
  Feature full = FullFeature();
  full.Spec.Builder.Kind.clear();  // Kind is not part of the JSON form
  cases.push_back(
      Case("full feature", full,
           R"({"kind":"Feature","apiVersion":"fenra.dev/v1alpha1","metadata":{"name":"clicks",)"
           R"("namespace":"default","creationTimestamp":"2023-11-14T22:13:20Z",)"
           R"("labels":{"app":"web","team":"ads"}},"spec":{"primitive":"int","freshness":"1m30s",)"
           R"("staleness":"1h0m0s","timeout":"500ms","aggr":["sum","count"],)"
           R"("connector":{"name":"kafka","namespace":"data"},)"
           R"("builder":{"kind":"sql","options":{"q":1.50}}},"status":{"fqn":"clicks.default"}})"));
  FeatureSetSpec set_spec;
  // Two minutes become 2m0s: once a larger unit is used, the smaller ones are written too, even
  // when zero. The full feature shows the same with 1h0m0s, while a duration below one second is
  // written as 500ms.
  set_spec.Timeout = 2min;
  set_spec.Features = std::vector<std::string>{};
  set_spec.KeyFeature = "user";
  cases.push_back(Case("feature set spec", set_spec,
                       R"({"timeout":"2m0s","features":[],"keyFeature":"user"})"));
  FeatureList no_items;
  cases.push_back(Case("list without items", no_items, R"({"metadata":{},"items":null})"));
  FeatureSetList empty_items;
  empty_items.TypeMeta.Kind = "FeatureSetList";
  empty_items.ListMeta.Continue = "tok";
  // The count is written because it is set; the list before this one leaves its metadata as an
  // empty object.
  empty_items.ListMeta.RemainingItemCount = 5;
  empty_items.Items = std::vector<FeatureSet>{};
  cases.push_back(Case("list with no items", empty_items,
                       R"({"kind":"FeatureSetList","metadata":{"continue":"tok",)"
                       R"("remainingItemCount":5},"items":[]})"));
  DataConnector dc;
  dc.ObjectMeta.Name = "kafka";
  dc.Spec.Kind = "kafka";
  dc.Spec.Config = std::vector<ConfigVar>{only_name};
  // Quantities are written in canonical form: 1.5Gi is 1536Mi and 0.5 is 500m. The expected text
  // also has cpu before memory, in key order.
  dc.Spec.Resources.Limits = {{"memory", Quantity::Parse("1.5Gi").value()},
                              {"cpu", Quantity::Parse("0.5").value()}};
  dc.Spec.Resources.Requests = {{"cpu", Quantity::Parse("100m").value()}};
  // Zero replicas is a set value and is written as 0; the default connector in the next case
  // leaves the member out.
  dc.Spec.Replicas = 0;
  cases.push_back(Case("data connector", dc,
                       R"({"metadata":{"name":"kafka","creationTimestamp":null},)"
                       R"("spec":{"kind":"kafka","config":[{"name":"host"}],)"
                       R"("resources":{"limits":{"cpu":"500m","memory":"1536Mi"},)"
                       R"("requests":{"cpu":"100m"}},"replicas":0},)"
                       R"("status":{"features":null}})"));
  DataConnectorList dcl;
  // Unset resources still appear as an empty object, with neither limits nor requests inside it.
  dcl.Items = std::vector<DataConnector>{DataConnector()};
  cases.push_back(Case("connector list", dcl,
                       R"({"metadata":{},"items":[{"metadata":{"creationTimestamp":null},)"
                       R"("spec":{"kind":"","config":null,"resources":{}},)"
                       R"("status":{"features":null}}]})"));
  cases.push_back(
      Case("object metadata with every field", FullObjectMeta(),
           R"({"name":"n","generateName":"n-","namespace":"ns","selfLink":"/self","uid":"u-1",)"
           R"("resourceVersion":"42","generation":7,"creationTimestamp":"1970-01-01T00:00:00Z",)"
           R"("deletionTimestamp":"1970-01-02T00:00:00Z","deletionGracePeriodSeconds":30,)"
           R"("labels":{"a":"1"},"annotations":{"note":"x"},"ownerReferences":[{"apiVersion":"v1",)"
           R"("kind":"Pod","name":"p","uid":"u-2","controller":true}],"finalizers":["f1","f2"],)"
           R"("clusterName":"c","managedFields":[{"manager":"kubectl","operation":"Apply",)"
           R"("time":"1970-01-01T00:01:00Z","fieldsType":"FieldsV1","fieldsV1":{"f:spec":{}}}]})"));
  Secret secret;
  secret.TypeMeta.Kind = "Secret";
  secret.TypeMeta.APIVersion = "v1";
  secret.ObjectMeta.Name = "db";
  // The explicit length of 6 keeps the NUL byte and the letter after it; a plain literal would end
  // after four bytes. Data values are written as base64, so the six bytes become eight characters,
  // and an empty value stays an empty string.
  secret.Data = {{"pw", std::string("s3cr\0t", 6)}, {"empty", ""}};
  secret.Type = "Opaque";
  cases.push_back(Case("secret", secret,
                       R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"db",)"
                       R"("creationTimestamp":null},"data":{"empty":"","pw":"czNjcgB0"},)"
                       R"("type":"Opaque"})"));
  FeatureBuilderKind kind;
  kind.Kind = "sql";
  cases.push_back(Case("builder kind", kind, R"({"kind":"sql"})"));
  return cases;
}

TEST(ResourcesJson, WrittenAsTheColumnsSayAndReadBack) {
  for (const JsonCase& c : JsonCases()) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = c.encode();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Reading starts from the expected text and not from what was just written, so an encoding
    // mismatch does not also disturb the decoding check.
    EXPECT_EQ(c.roundtrip(c.want), "");
  }
}

TEST(ResourcesJson, TextsAreEscapedAsTheClusterWritesThem) {
  ConfigVar v;
  v.Name = "a<b>&\"c\"\n";
  // The first three bytes are U+2028 in UTF-8 and come out as an escape. The byte 0xff is not
  // valid UTF-8, so it is replaced by U+FFFD and the encoding still succeeds.
  v.Value = std::string("\xe2\x80\xa8") + "\xff";
  EXPECT_EQ(EncodeJson(v).value(),
            R"({"name":"a\u003cb\u003e\u0026\"c\"\n","value":"\u2028\ufffd"})");
}

TEST(ResourcesJson, BuilderDocumentIsWrittenByteForByteInEveryRecord) {
  // Whitespace, escapes-to-be and even text that is not JSON come back as
  // stored, and writing the record succeeds.
  for (const char* raw : {"{ \"q\" : \"a<b\" ,\n \"n\": [1, 2.50] }", "{not json",
                          "\"\u003c\"", "  [ ]\t"}) {
    SCOPED_TRACE(raw);
    Feature f;
    f.Spec.Builder.Raw = raw;
    FeatureList list;
    list.Items = {f};
    // The builder is the last member of the spec, so the closing brace right behind the raw text
    // proves that nothing was added or trimmed at its end.
    const std::string want = std::string(R"("builder":)") + raw + "}";
    base::Result<std::string> spec = EncodeJson(f.Spec);
    base::Result<std::string> obj = EncodeJson(f);
    base::Result<std::string> lst = EncodeJson(list);
    ASSERT_TRUE(spec.ok() && obj.ok() && lst.ok());
    EXPECT_NE(spec->find(want), std::string::npos) << *spec;
    EXPECT_NE(obj->find(want), std::string::npos) << *obj;
    EXPECT_NE(lst->find(want), std::string::npos) << *lst;
    EXPECT_EQ(EncodeJson(f.Spec.Builder).value(), raw);
  }
  // A valid document survives a round trip through the whole object.
  Feature f;
  // The angle bracket and the ampersand would be escaped in an ordinary string member; inside the
  // builder they must stay as they are.
  f.Spec.Builder.Raw = "{ \"kind\" : \"sql\",\n  \"q\": \"a<b & c\" }";
  Feature back;
  ASSERT_TRUE(DecodeJson(EncodeJson(f).value(), &back).ok());
  EXPECT_EQ(back.Spec.Builder.Raw, f.Spec.Builder.Raw);
}

TEST(ResourcesJson, ReadingRules) {
  struct ReadCase {
    const char* name;
    const char* json;
    std::function<void(const FeatureSpec&)> check;
  };
  // Each row decodes into a record that already holds values, which makes absent members, null
  // members and replaced members tell apart. With two spellings of one member, the later one in
  // the text wins, even when the earlier one matches exactly.
  std::vector<ReadCase> cases = {
      {"members match without regard to case", R"({"PRIMITIVE":"float","AgGr":["max"]})",
       [](const FeatureSpec& s) {
         EXPECT_EQ(s.Primitive, "float");
         EXPECT_EQ(s.Aggr, std::vector<AggrType>{"max"});
       }},
      {"an exact member and a folded one: the last wins", R"({"primitive":"a","Primitive":"b"})",
       [](const FeatureSpec& s) { EXPECT_EQ(s.Primitive, "b"); }},
      {"unknown members are ignored", R"({"nope":{"deep":[1,2,3]},"primitive":"x"})",
       [](const FeatureSpec& s) { EXPECT_EQ(s.Primitive, "x"); }},
      {"durations in any form", R"({"freshness":"1.5h","staleness":"90s","timeout":"0"})",
       [](const FeatureSpec& s) {
         // 1.5h is 90 minutes. The bare 0 for the timeout is accepted without a unit, whereas a
         // bare 5 is refused in the test of bad input.
         EXPECT_EQ(s.Freshness, 90min);
         EXPECT_EQ(s.Staleness, 90s);
         EXPECT_EQ(s.Timeout, 0s);
       }},
      {"null list is absent", R"({"aggr":null})",
       [](const FeatureSpec& s) { EXPECT_FALSE(s.Aggr.has_value()); }},
      {"empty list is empty", R"({"aggr":[]})",
       [](const FeatureSpec& s) {
         // The assertion comes first because the next line reads through the optional.
         ASSERT_TRUE(s.Aggr.has_value());
         EXPECT_TRUE(s.Aggr->empty());
       }},
      {"null reference is absent", R"({"connector":null})",
       [](const FeatureSpec& s) { EXPECT_FALSE(s.DataConnector.has_value()); }},
      {"absent members keep their values", R"({})",
       [](const FeatureSpec& s) {
         // Decoding fills the record in place and touches just the members that the text names.
         EXPECT_EQ(s.Primitive, "keep");
         EXPECT_TRUE(s.DataConnector.has_value());
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureSpec s;
    // These starting values must differ from what the rows expect after a change: the old list has
    // to vanish on null, and the reference must survive an empty object.
    s.Primitive = "keep";
    s.Aggr = std::vector<AggrType>{"old"};
    s.DataConnector = ResourceReference();
    base::Status st = DecodeJson(c.json, &s);
    ASSERT_TRUE(st.ok()) << st.error().message();
    c.check(s);
  }
}

TEST(ResourcesJson, BadInputFailsWithAClearError) {
  struct BadCase {
    std::string json;
    const char* want;  // a piece of the message
  };
  // With 100000 open brackets, a reader that recursed without a limit could run out of stack; the
  // depth has to come back as an ordinary error.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The builder is stored as raw text, yet its 600 levels must still be refused: finding where the
  // value ends is subject to the nesting limit too.
  std::string deep_builder = R"({"builder":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // The expected pieces are the path of the failing member, such as aggr[1] for the second
  // element, or the word offset for broken syntax. In the row with an explicit length of 19, a NUL
  // and a brace follow a 17-byte object, so input after a NUL still counts as trailing text.
  std::vector<BadCase> cases = {
      {R"({"primitive":5})", "primitive"},
      {R"({"freshness":"5"})", "freshness"},
      {R"({"freshness":null})", "invalid duration"},
      {R"({"timeout":"1x"})", "timeout"},
      {R"({"connector":{"name":1}})", "connector.name"},
      {R"({"aggr":["a",2]})", "aggr[1]"},
      {R"({"aggr":{}})", "aggr"},
      {R"([])", "object"},
      {R"({"primitive":"x"} extra)", "offset"},
      {std::string("{\"primitive\":\"x\"}\0{", 19), "offset"},
      {R"({"primitive":)", "offset"},
      {"", "offset"},
      {deep, "nesting"},
      {deep_builder, "nesting"},
  };
  for (const BadCase& c : cases) {
    // The trace is cut to 40 characters because the deepest case is 200000 characters long.
    SCOPED_TRACE(c.json.substr(0, 40));
    FeatureSpec s;
    base::Status st = DecodeJson(c.json, &s);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  DataConnectorSpec dcs;
  // A fraction is refused, not rounded, for an integer member.
  base::Status st = DecodeJson(R"({"replicas":1.5})", &dcs);
  EXPECT_FALSE(st.ok());
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold, so the value must fail and
  // not wrap round to 0.
  st = DecodeJson(R"({"replicas":4294967296})", &dcs);
  EXPECT_FALSE(st.ok());
  Secret secret;
  // The message names the map key as well as the member, which tells the reader which entry is
  // broken.
  st = DecodeJson(R"({"data":{"k":"not base64!"}})", &secret);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("data.k"), std::string::npos) << st.error().message();
}

// The builder ------------------------------------------------------------------

TEST(FeatureBuilder, JsonFormIsTheRawDocumentAlone) {
  // A kind without a document is written as null and reads back empty.
  FeatureBuilder with_kind;
  with_kind.Kind = "sql";
  EXPECT_EQ(with_kind.MarshalJSON(), "null");
  EXPECT_EQ(EncodeJson(with_kind).value(), "null");
  FeatureBuilder back;
  ASSERT_TRUE(DecodeJson("null", &back).ok());
  EXPECT_EQ(back, FeatureBuilder());

  // A document with kind and options is kept whole; Kind stays empty.
  const std::string doc = R"({"kind":"sql","options":{"query":"select 1","n":[1,2.50]}})";
  FeatureBuilder b;
  ASSERT_TRUE(DecodeJson(doc, &b).ok());
  EXPECT_EQ(b.Raw, doc);
  EXPECT_EQ(b.Kind, "");
  EXPECT_EQ(b.MarshalJSON(), doc);
  EXPECT_EQ(EncodeJson(b).value(), doc);

  // Null and the empty text leave an existing document alone.
  b.UnmarshalJSON("null");
  EXPECT_EQ(b.Raw, doc);
  b.UnmarshalJSON("");
  EXPECT_EQ(b.Raw, doc);
  // Spaces around null do not turn it into a document: the value is still null and the stored text
  // stays.
  ASSERT_TRUE(DecodeJson("  null ", &b).ok());
  EXPECT_EQ(b.Raw, doc);

  // An empty document is written as null.
  FeatureBuilder empty;
  // JSON treats a present but empty document like an absent one. The protobuf form keeps the two
  // apart.
  empty.Raw = "";
  EXPECT_EQ(empty.MarshalJSON(), "null");

  // UnmarshalJSON stores without examining; the document reader keeps the
  // value's own bytes, inner spacing included.
  FeatureBuilder raw;
  raw.UnmarshalJSON("not json at all");
  EXPECT_EQ(raw.Raw, "not json at all");
  FeatureSpec spec;
  ASSERT_TRUE(DecodeJson(R"({"builder": { "a" :  [1, 2] } , "primitive":"x"})", &spec).ok());
  // The value runs from its opening to its closing brace; the space after the colon and the one
  // before the comma belong to the outer text and are dropped.
  EXPECT_EQ(spec.Builder.Raw, R"({ "a" :  [1, 2] })");
}

TEST(FeatureBuilder, ProtobufFormHoldsTheRawDocumentAsFieldOne) {
  struct PbCase {
    const char* name;
    std::optional<std::string> raw;
    // The first byte, 0x0a, is field 1 shifted left by three bits plus wire type 2, for
    // length-delimited data. The length follows, then the bytes: two for the document {}, none for
    // the empty one.
    std::string wire;
  };
  std::vector<PbCase> cases = {
      {"absent writes nothing", std::nullopt, ""},
      {"present and empty is still written", std::string(), std::string("\x0a\x00", 2)},
      {"a document", std::string("{}"), std::string("\x0a\x02{}", 4)},
  };
  for (const PbCase& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureBuilder b;
    // The expected bytes have no room for this value, so a kind that leaked into the encoding
    // would show at once.
    b.Kind = "not encoded";
    b.Raw = c.raw;
    EXPECT_EQ(b.Marshal(), c.wire);
    EXPECT_EQ(b.Size(), c.wire.size());
    // The buffer has exactly the encoded size, so writing must need no spare room; the returned
    // count says how much was filled.
    std::vector<char> buf(c.wire.size());
    base::Result<size_t> n = b.MarshalTo(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.data(), *n), c.wire);
    FeatureBuilder back;
    // Unmarshal replaces the old state and does not merge into it: after the empty input, the
    // stale document must be gone.
    back.Raw = "stale";
    ASSERT_TRUE(back.Unmarshal(c.wire).ok());
    EXPECT_EQ(back.Raw, c.raw);
    EXPECT_EQ(back.Kind, "");
  }

  FeatureBuilder b;
  // The encoding takes 203 bytes: one for the tag, two for the length, as 200 does not fit in
  // seven bits, and 200 of data. A buffer of 10 bytes must give an error.
  b.Raw = std::string(200, 'x');
  std::vector<char> small(10);
  EXPECT_FALSE(b.MarshalTo(small).ok());
  // The length byte promises five bytes and just two follow.
  EXPECT_FALSE(b.Unmarshal(std::string("\x0a\x05{}", 4)).ok());  // truncated field
  // 0x0b is field 1 with wire type 3, a group start, which does not fit a bytes field.
  EXPECT_FALSE(b.Unmarshal(std::string("\x0b", 1)).ok());        // bad wire type

  // Unknown fields are skipped.
  ASSERT_TRUE(b.Unmarshal(std::string("\x10\x07\x0a\x01x", 5)).ok());
  EXPECT_EQ(b.Raw, "x");

  FeatureBuilder merged;
  merged.Raw = "old";
  FeatureBuilder none;
  // An absent document in the source leaves the target alone, while a present one, as below,
  // replaces it and is not appended.
  merged.Merge(none);
  EXPECT_EQ(merged.Raw, "old");
  FeatureBuilder some;
  some.Raw = "new";
  merged.Merge(some);
  EXPECT_EQ(merged.Raw, "new");

  merged.Kind = "k";
  // Reset clears the document and leaves Kind in place, so a caller that wants a blank builder has
  // to clear Kind as well.
  merged.Reset();
  EXPECT_FALSE(merged.Raw.has_value());
  EXPECT_EQ(merged.Kind, "k");

  FeatureBuilder text;
  text.Raw = R"({"a":1})";
  // The form is that of protobuf text output, with the quotes inside the document escaped.
  EXPECT_EQ(text.String(), R"(raw: "{\"a\":1}")");
  EXPECT_EQ(FeatureBuilder().String(), "");

  const google::protobuf::Descriptor* d = FeatureBuilder::Descriptor();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->full_name(), "fenra.resources.pb.FeatureBuilder");
  ASSERT_EQ(d->field_count(), 1);
  EXPECT_EQ(d->field(0)->name(), "raw");
  EXPECT_EQ(d->field(0)->number(), 1);
  EXPECT_EQ(d->field(0)->type(), google::protobuf::FieldDescriptor::TYPE_BYTES);
  // Presence in the descriptor agrees with the encoding above, where an empty document is written
  // and an absent one is not.
  EXPECT_TRUE(d->field(0)->has_presence());

  // No type and no format are declared for the builder, which can hold a JSON value of varying
  // shape.
  EXPECT_TRUE(FeatureBuilder::OpenAPISchemaType().empty());
  EXPECT_EQ(FeatureBuilder::OpenAPISchemaFormat(), "");
}

TEST(ResourceReference, ProtobufFieldsOneAndTwo) {
  ResourceReference r;
  r.Name = "clicks";
  r.Namespace = "default";
  std::string wire = r.Marshal();
  // The literal is split after each length byte because the next letter, c or d, would otherwise
  // be read as another hex digit. The 17 bytes are two tag and length pairs plus six and seven
  // letters.
  EXPECT_EQ(wire, std::string("\x0a\x06"
                              "clicks"
                              "\x12\x07"
                              "default",
                              17));
  ResourceReference back;
  ASSERT_TRUE(back.Unmarshal(wire).ok());
  EXPECT_EQ(back, r);

  ResourceReference only_ns;
  // 0x12 is field 2 with wire type 2. A missing field 1 leaves the name empty and is no error.
  ASSERT_TRUE(only_ns.Unmarshal(std::string("\x12\x02ns", 4)).ok());
  EXPECT_EQ(only_ns.Name, "");
  EXPECT_EQ(only_ns.Namespace, "ns");
  // Empty strings are not written here, so an empty reference encodes to nothing, unlike the
  // builder's present but empty document.
  EXPECT_EQ(ResourceReference().Marshal(), "");
  // The length claims nine bytes where two remain.
  EXPECT_FALSE(back.Unmarshal(std::string("\x12\x09ns", 4)).ok());
}

// Naming, copies and metadata ------------------------------------------------

TEST(Naming, FQNAndReferences) {
  Feature f;
  f.ObjectMeta.Name = "clicks";
  f.ObjectMeta.Namespace = "default";
  EXPECT_EQ(f.FQN(), "clicks.default");
  EXPECT_EQ(f.ResourceReference().FQN(), "clicks.default");
  // The key takes the namespace first, the reverse of the order in the dotted name. Its text form
  // further down also reads namespace, slash, name.
  EXPECT_EQ(f.ResourceReference().ObjectKey(), (ObjectKey{"default", "clicks"}));
  // The dot stays when the namespace is empty, so the result is not the bare name.
  f.ObjectMeta.Namespace.clear();
  EXPECT_EQ(f.FQN(), "clicks.");

  FeatureSet set;
  set.ObjectMeta.Name = "s";
  set.ObjectMeta.Namespace = "n";
  EXPECT_EQ(set.FQN(), "s.n");

  DataConnector dc;
  dc.ObjectMeta.Name = "kafka";
  dc.ObjectMeta.Namespace = "data";
  EXPECT_EQ(dc.FQN(), "kafka.data");
  ResourceReference r = dc.ResourceReference();
  EXPECT_EQ(r.Name, "kafka");
  EXPECT_EQ(r.Namespace, "data");
  EXPECT_EQ(r.ObjectKey().String(), "data/kafka");
  EXPECT_EQ(ResourceReference().FQN(), ".");
}

TEST(DeepCopy, CopiesAreIndependent) {
  FeatureSpec spec = FullFeature().Spec;
  std::unique_ptr<FeatureSpec> copy = spec.DeepCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, spec);
  // The connector, the list and the raw text are changed through the copy because a shallow copy
  // of them would let the change reach the original.
  copy->DataConnector->Name = "changed";
  copy->Aggr->push_back("max");
  copy->Builder.Raw->append(" ");
  EXPECT_EQ(spec.DataConnector->Name, "kafka");
  EXPECT_EQ(spec.Aggr->size(), 2u);
  EXPECT_EQ(*spec.Builder.Raw, R"({"kind":"sql","options":{"q":1.50}})");

  // A null source gives a null result, for the typed copy and the object copy alike.
  EXPECT_EQ(DeepCopy<FeatureSpec>(nullptr), nullptr);
  EXPECT_EQ(DeepCopyObject<Feature>(nullptr), nullptr);

  Feature f = FullFeature();
  std::unique_ptr<Object> obj = f.DeepCopyObject();
  // The copy comes back as a base pointer; the cast proves that its concrete type was kept and not
  // sliced to the base.
  auto* as_feature = dynamic_cast<Feature*>(obj.get());
  ASSERT_NE(as_feature, nullptr);
  EXPECT_EQ(*as_feature, f);
  as_feature->ObjectMeta.Labels["team"] = "other";
  as_feature->Spec.Aggr.reset();
  EXPECT_EQ(f.ObjectMeta.Labels["team"], "ads");
  EXPECT_TRUE(f.Spec.Aggr.has_value());

  // Absent stays absent and empty stays empty.
  DataConnectorStatus absent;
  DataConnectorStatus empty;
  empty.Features = std::vector<ResourceReference>{};
  DataConnectorStatus out;
  // The target begins with one element so that copying an absent list has something to remove.
  // Without it, a copy that did nothing would pass.
  out.Features = std::vector<ResourceReference>{ResourceReference()};
  absent.DeepCopyInto(&out);
  EXPECT_FALSE(out.Features.has_value());
  empty.DeepCopyInto(&out);
  ASSERT_TRUE(out.Features.has_value());
  EXPECT_TRUE(out.Features->empty());

  DataConnectorList list;
  // The change is made three levels down, in a config entry of the first item, to show that nested
  // lists are copied too and not just the outer one.
  list.Items = std::vector<DataConnector>(2);
  (*list.Items)[0].Spec.Config = std::vector<ConfigVar>{ConfigVar()};
  std::unique_ptr<Object> list_copy = list.DeepCopyObject();
  auto* l = dynamic_cast<DataConnectorList*>(list_copy.get());
  ASSERT_NE(l, nullptr);
  (*l->Items)[0].Spec.Config->front().Name = "x";
  EXPECT_EQ((*list.Items)[0].Spec.Config->front().Name, "");
  std::unique_ptr<Object> empty_list = FeatureSetList().DeepCopyObject();
  EXPECT_NE(dynamic_cast<FeatureSetList*>(empty_list.get()), nullptr);
}

// The fixture holds no state; typed tests need a class template, and the suite runs its test body
// once for each kind in the list below.
template <typename T>
class ObjectMetaAccess : public ::testing::Test {};
using ObjectKinds = ::testing::Types<Feature, FeatureSet, DataConnector>;
TYPED_TEST_SUITE(ObjectMetaAccess, ObjectKinds);

TYPED_TEST(ObjectMetaAccess, GettersSeeWhatSettersSet) {
  TypeParam obj;
  // This must be a reference to the metadata inside the object: the setters act through it, and
  // the later check of obj.ObjectMeta.Name reads the field directly.
  ObjectMeta& m = obj.GetObjectMeta();
  m.SetName("n");
  m.SetNamespace("ns");
  m.SetGenerateName("g-");
  m.SetSelfLink("/s");
  m.SetUID("uid");
  m.SetResourceVersion("9");
  m.SetGeneration(3);
  m.SetCreationTimestamp(At(10));
  m.SetDeletionTimestamp(At(20));
  m.SetDeletionGracePeriodSeconds(5);
  m.SetLabels({{"l", "1"}});
  m.SetAnnotations({{"a", "2"}});
  m.SetFinalizers({"f"});
  OwnerReference owner;
  owner.Name = "o";
  m.SetOwnerReferences({owner});
  ManagedFieldsEntry mf;
  mf.Manager = "me";
  m.SetManagedFields({mf});
  m.SetDeprecatedClusterName("c");

  // Reading through a const reference selects the const accessors, so both overloads are covered.
  const TypeParam& c = obj;
  const ObjectMeta& r = c.GetObjectMeta();
  EXPECT_EQ(r.GetName(), "n");
  EXPECT_EQ(obj.ObjectMeta.Name, "n");
  EXPECT_EQ(r.GetNamespace(), "ns");
  EXPECT_EQ(r.GetGenerateName(), "g-");
  EXPECT_EQ(r.GetSelfLink(), "/s");
  EXPECT_EQ(r.GetUID(), "uid");
  EXPECT_EQ(r.GetResourceVersion(), "9");
  EXPECT_EQ(r.GetGeneration(), 3);
  EXPECT_EQ(r.GetCreationTimestamp(), At(10));
  EXPECT_EQ(r.GetDeletionTimestamp(), At(20));
  EXPECT_EQ(r.GetDeletionGracePeriodSeconds(), 5);
  EXPECT_EQ(r.GetLabels().at("l"), "1");
  EXPECT_EQ(r.GetAnnotations().at("a"), "2");
  EXPECT_EQ(r.GetFinalizers(), std::vector<std::string>{"f"});
  EXPECT_EQ(r.GetOwnerReferences().at(0).Name, "o");
  EXPECT_EQ(r.GetManagedFields().at(0).Manager, "me");
  EXPECT_EQ(r.GetDeprecatedClusterName(), "c");

  GroupVersionKind gvk{"fenra.dev", "v1alpha1", std::string(TypeParam::kKind)};
  // The group and version are joined with a slash into the one APIVersion field, and reading them
  // back splits that field again.
  obj.GetObjectKind().SetGroupVersionKind(gvk);
  EXPECT_EQ(obj.TypeMeta.APIVersion, "fenra.dev/v1alpha1");
  EXPECT_EQ(obj.TypeMeta.Kind, TypeParam::kKind);
  EXPECT_EQ(c.GetObjectKind().GroupVersionKind(), gvk);
}

// List kinds carry ListMeta in place of ObjectMeta, so they need a suite of their own.
template <typename T>
class ListMetaAccess : public ::testing::Test {};
using ListKinds = ::testing::Types<FeatureList, FeatureSetList, DataConnectorList>;
TYPED_TEST_SUITE(ListMetaAccess, ListKinds);

TYPED_TEST(ListMetaAccess, GettersSeeWhatSettersSet) {
  TypeParam list;
  ListMeta& m = list.GetListMeta();
  m.SetContinue("next");
  m.SetRemainingItemCount(12);
  m.SetResourceVersion("7");
  m.SetSelfLink("/l");
  const TypeParam& c = list;
  EXPECT_EQ(c.GetListMeta().GetContinue(), "next");
  EXPECT_EQ(c.GetListMeta().GetRemainingItemCount(), 12);
  EXPECT_EQ(c.GetListMeta().GetResourceVersion(), "7");
  EXPECT_EQ(c.GetListMeta().GetSelfLink(), "/l");
  // The kind X belongs to no list type: the setter stores what it is given and does not compare it
  // with the type of the object.
  list.GetObjectKind().SetGroupVersionKind({"fenra.dev", "v1alpha1", "X"});
  EXPECT_EQ(c.GetObjectKind().GroupVersionKind().Kind, "X");
}

TEST(TypeMeta, GroupVersionKindFromApiVersion) {
  struct GvkCase {
    const char* api_version;
    GroupVersionKind want;
  };
  // One slash separates group from version, and text without a slash is a version in the empty
  // group. With two slashes neither part is used and both come back empty, though the kind is
  // still returned.
  std::vector<GvkCase> cases = {
      {"fenra.dev/v1alpha1", {"fenra.dev", "v1alpha1", "K"}},
      {"v1", {"", "v1", "K"}},
      {"", {"", "", "K"}},
      {"a/b/c", {"", "", "K"}},
  };
  for (const GvkCase& c : cases) {
    SCOPED_TRACE(c.api_version);
    TypeMeta t;
    t.Kind = "K";
    t.APIVersion = c.api_version;
    EXPECT_EQ(t.GroupVersionKind(), c.want);
  }
  TypeMeta core;
  // With an empty group the slash is left out as well, giving v1 and not /v1.
  core.SetGroupVersionKind({"", "v1", "Secret"});
  EXPECT_EQ(core.APIVersion, "v1");
}

// Quantities and times ---------------------------------------------------------

TEST(Quantity, ReadsAnyFormAndWritesTheCanonicalOne) {
  struct QCase {
    const char* in;
    const char* want;
  };
  // A value keeps its family of suffixes where it can: 1.5Gi becomes 1536Mi, the largest binary
  // unit that leaves a whole number. 0.1Ki is 102.4, which binary units cannot express, so it
  // turns into 102400m. Amounts finer than one nano are rounded away from zero, to 1n or -1n. E
  // alone is a suffix, but with digits behind it an exponent, as 1E and 1E3 show.
  std::vector<QCase> cases = {
      {"0", "0"},
      {"1.5", "1500m"},
      {"1.5Gi", "1536Mi"},
      {"1024", "1024"},
      {"1000", "1k"},
      {"1Ki", "1Ki"},
      {"1024Ki", "1Mi"},
      {"0.5Ki", "512"},
      {"0.1Ki", "102400m"},
      {"100m", "100m"},
      {"0.1m", "100u"},
      {"1e3", "1e3"},
      {"1.5e3", "1500"},
      {"1500e-3", "1500e-3"},
      {"1E", "1E"},
      {"1E3", "1e3"},
      {"-1.5Gi", "-1536Mi"},
      {"+5", "5"},
      {".5", "500m"},
      {"5.", "5"},
      {"0.0000000001", "1n"},
      {"-0.0000000001", "-1n"},
      {"12n", "12n"},
      {"1000000u", "1"},
      {"2048Mi", "2Gi"},
      {"3000M", "3G"},
      {"0Gi", "0"},
      {"1e-9", "1e-9"},
      {"1000000000000000000000", "1000E"},
  };
  for (const QCase& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<Quantity> q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->String(), c.want);
    // The canonical text reads back as the same amount.
    EXPECT_EQ(Quantity::Parse(q->String()).value(), *q);
  }
  // Suffixes are case-sensitive and must end the text, so 1ki and 1Ki5 are refused, as is a space
  // before the suffix. An exponent needs whole digits and a value within range.
  for (const char* bad : {"", "-", ".", "1.2.3", "abc", "1Ki5", "1 Ki", "--1", "1e", "e3", "1Zi",
                          "1ki", "1e+", "1e3.5", "1e100", "1Ei0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Quantity::Parse(bad).ok());
  }
  Quantity q = Quantity::Parse("1.5").value();
  // Whole values are rounded away from zero, so 1.5 gives 2 and -1.5 gives -2, while the milli
  // value of 1.5 is exact.
  EXPECT_EQ(q.Value(), 2);
  EXPECT_EQ(q.MilliValue(), 1500);
  EXPECT_EQ(Quantity::Parse("-1.5").value().Value(), -2);
  // Two Gi are 2147483648, one more than a signed 32-bit integer can hold, so the shift has to be
  // done in 64 bits.
  EXPECT_EQ(Quantity::Parse("2Gi").value().Value(), int64_t{2} << 30);
  // Equality goes by amount and not by the text that was parsed.
  EXPECT_EQ(Quantity::Parse("1k").value(), Quantity::Parse("1000").value());
  EXPECT_TRUE(Quantity().IsZero());

  ResourceRequirements rr;
  // In JSON a quantity may also be a bare number, spaces around the text are ignored, and a null
  // map is accepted.
  ASSERT_TRUE(DecodeJson(R"({"limits":{"cpu":2,"memory":" 1Gi "},"requests":null})", &rr).ok());
  EXPECT_EQ(rr.Limits.at("cpu").String(), "2");
  EXPECT_EQ(rr.Limits.at("memory").String(), "1Gi");
  EXPECT_FALSE(DecodeJson(R"({"limits":{"cpu":"lots"}})", &rr).ok());
}

TEST(Time, RFC3339) {
  struct TCase {
    const char* in;
    int64_t unix;
    int32_t nanos;
    const char* formatted;
  };
  // An offset is subtracted to get the Unix time: 12:30:45 at +02:00 is 10:30:45 UTC, and 23:59:59
  // at -00:30 falls 1799 seconds into 1970. Digits past the ninth are cut off. Formatting keeps
  // the offset that was read and writes no trailing zeros in the fraction.
  std::vector<TCase> cases = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T12:30:45.5+02:00", 1709202645, 500000000, "2024-02-29T12:30:45.5+02:00"},
      {"1969-12-31T23:59:59.123456789123-00:30", 1799, 123456789,
       "1969-12-31T23:59:59.123456789-00:30"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, "0001-01-01T00:00:00Z"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->FormatRFC3339(), c.formatted);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // The rows cover a missing zone, a space in place of the T, a day that February lacks, hour 24,
  // second 60, an offset without its colon, a dot with no digits, a one-digit month and trailing
  // text.
  for (const char* bad :
       {"2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-02-30T00:00:00Z",
        "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+0200",
        "2024-01-01T00:00:00.Z", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00Zjunk", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad).ok());
  }
  // In records, times are written in UTC with whole seconds.
  ObjectMeta m;
  // The offset moves the hour back to midnight, and the fraction .9 is dropped, not rounded up to
  // the next second.
  ASSERT_TRUE(DecodeJson(R"({"creationTimestamp":"2024-01-01T02:00:00.9+02:00"})", &m).ok());
  EXPECT_EQ(EncodeJson(m).value(), R"({"creationTimestamp":"2024-01-01T00:00:00Z"})");
  // The record still holds the time from the previous decode, so this shows that null resets a
  // time, although null leaves a builder's document alone.
  ASSERT_TRUE(DecodeJson(R"({"creationTimestamp":null})", &m).ok());
  EXPECT_TRUE(m.CreationTimestamp.IsZero());
}

// Registration -------------------------------------------------------------------

// A process whose first act is AddToScheme sees all the kinds: the test runs
// itself again in a fresh process that does nothing else first.
TEST(Registration, FirstCallInAFreshProcessSeesTheKinds) {
  // The child takes this branch before doing anything else in the test; a call to RegisterKinds
  // ahead of it would defeat the check.
  if (std::getenv("FENRA_REGISTRATION_CHILD") != nullptr) {
    Scheme scheme;
    base::Status st = AddToScheme(scheme);
    // The 14 kinds are the six record and list kinds plus eight shared ones, such as WatchEvent
    // and ListOptions, listed in the next test. _Exit ends the process at once without running the
    // rest of the test framework, so the exit code is the whole answer.
    std::_Exit(st.ok() && scheme.KnownKinds().size() == 14 &&
                       scheme.Recognizes({"fenra.dev", "v1alpha1", "FeatureSetList"})
                   ? 0
                   : 3);
  }
  std::string self(4096, '\0');
  // readlink writes no terminating NUL and returns the length, so the string is cut to that length
  // afterwards.
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  ASSERT_GT(n, 0);
  self.resize(static_cast<size_t>(n));
  // The filter keeps other tests from running in the child, where they might register the kinds
  // first.
  std::string filter = "--gtest_filter=Registration.FirstCallInAFreshProcessSeesTheKinds";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_store;
  // The child gets a copy of the environment with the marker added. The parent's own environment
  // stays unchanged, so it never enters the child branch itself.
  for (char** e = environ; *e != nullptr; e++) env_store.emplace_back(*e);
  env_store.emplace_back("FENRA_REGISTRATION_CHILD=1");
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, because growing the vector can move the
  // strings and leave earlier pointers dangling. The strings must also outlive the spawn call.
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // posix_spawn reports failure through its return value, not through -1 and errno.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so a normal exit must be established before the
  // code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Registration, ThreeRegistrationsInOrder) {
  RegisterKinds();
  RegisterKinds();  // once only
  using Kinds = std::vector<std::vector<std::string>>;
  // Each inner list is one registration, an object kind with its list kind. The second call to
  // RegisterKinds must not have added a second set.
  EXPECT_EQ(GetSchemeBuilder().Registrations(), (Kinds{{"DataConnector", "DataConnectorList"},
                                                       {"Feature", "FeatureList"},
                                                       {"FeatureSet", "FeatureSetList"}}));
  EXPECT_EQ(GetSchemeBuilder().groupVersion(), (GroupVersion{"fenra.dev", "v1alpha1"}));

  Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).ok());
  ASSERT_TRUE(AddToScheme(scheme).ok());  // adding the same kinds again changes nothing
  std::vector<std::string> kinds;
  for (const GroupVersionKind& gvk : scheme.KnownKinds()) {
    EXPECT_EQ(gvk.Group, "fenra.dev");
    EXPECT_EQ(gvk.Version, "v1alpha1");
    kinds.push_back(gvk.Kind);
  }
  // Kinds are listed in the order they were added, not sorted: the shared ones come in with the
  // first registration and so stand between the connector pair and the rest.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "DataConnector", "DataConnectorList", "WatchEvent", "Status", "ListOptions",
                       "GetOptions", "DeleteOptions", "CreateOptions", "UpdateOptions",
                       "PatchOptions", "Feature", "FeatureList", "FeatureSet", "FeatureSetList"}));

  GroupVersionKind feature_gvk{"fenra.dev", "v1alpha1", "Feature"};
  base::Result<std::unique_ptr<Object>> obj = scheme.New(feature_gvk);
  ASSERT_TRUE(obj.ok());
  ASSERT_NE(dynamic_cast<Feature*>(obj->get()), nullptr);
  // A new object already carries its group, version and kind; the caller has not set them.
  EXPECT_EQ((*obj)->GetObjectKind().GroupVersionKind(), feature_gvk);
  // The lookup goes by the C++ type, since this list has an empty TypeMeta. A Secret has no entry
  // in this scheme and fails.
  EXPECT_EQ(scheme.ObjectKind(FeatureSetList()).value().Kind, "FeatureSetList");
  EXPECT_FALSE(scheme.ObjectKind(Secret()).ok());
  EXPECT_TRUE(scheme.Recognizes({"fenra.dev", "v1alpha1", "WatchEvent"}));
  // The version must match exactly; the same group and kind under v1 are unknown.
  EXPECT_FALSE(scheme.Recognizes({"fenra.dev", "v1", "Feature"}));
  // Status is a known kind in this scheme, yet New cannot make one: being listed does not mean
  // that an object can be built.
  EXPECT_FALSE(scheme.New({"fenra.dev", "v1alpha1", "Status"}).ok());
  EXPECT_FALSE(scheme.New({"other", "v1", "Feature"}).ok());
  // Adding the same type under its own kind again succeeds, which is what makes repeated
  // AddToScheme calls harmless.
  EXPECT_TRUE(scheme.AddKnownType<FeatureSet>(GroupVersion{"fenra.dev", "v1alpha1"}).ok());
  // Another record type under a taken kind is refused.
  EXPECT_FALSE(scheme.AddKnownType(feature_gvk, std::type_index(typeid(FeatureSet)), nullptr).ok());
}

}  // namespace
}  // namespace fenra::resources
