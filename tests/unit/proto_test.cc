// Message values as scripts read them, and protoToMap.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenra_test.pb.h"
#include "runtime/internal/internal.h"
#include "starlark/starlark.h"

namespace fenra::runtime::internal {
namespace {

namespace sl = fenra::starlark;
using test::Address;
using test::Node;
using test::Person;

// What a snippet left in `result` (as its repr), or the error it failed with.
struct Outcome {
  // False for a compile error as well as a runtime one; text then holds the error message instead
  // of a repr.
  bool ok;
  std::string text;
};

// Runs `src` with the given predeclared values and returns repr(result).
Outcome RunSnippet(sl::Thread& t, std::string_view src, const sl::Predeclared& pre) {
  // The predicate answers from the same `pre` that Init receives below, so a name accepted at
  // compile time also has a value at run time.
  auto p = sl::Program::Compile(
      "test.star", src,
      [&](std::string_view name) {
        for (const auto& [n, v] : pre)
          if (n == name) return true;
        return false;
      },
      sl::Dialect{});
  // Both failure paths return the bare message, so a test can search o.text without knowing
  // whether the compiler or the run refused the snippet.
  if (!p.ok()) return {false, p.error().message()};
  auto init = (*p)->Init(t, pre);
  if (!init.error.empty()) return {false, init.error.message()};
  // A snippet that runs but does not assign `result` still counts as ok, with the text
  // "<unbound>". Statement-style snippets such as `m.name = "y"` rely on this: had the assignment
  // succeeded, ok would be true and the test would fail.
  std::optional<sl::Value> r = init.globals->Get("result");
  return {true, r ? r->Repr() : "<unbound>"};
}

// Evaluates one expression with the message bound to m.
Outcome Eval(sl::Thread& t, sl::Value m, const std::string& expr) {
  // The text is pasted after "result = ", so expr has to be a single expression. Statements, or
  // snippets needing names other than m, go through RunSnippet directly.
  return RunSnippet(t, "result = " + expr + "\n", {{"m", m}});
}

// Builds a fresh message per call, so two calls give equal contents at different addresses, which
// the equality tests depend on. The address gets a city but no zip, and the second previous entry
// likewise, so unset fields inside set messages are covered too.
std::shared_ptr<Person> FullPerson() {
  auto p = std::make_shared<Person>();
  p->set_name("x");
  p->set_age(42);
  p->set_color(test::RED);
  p->mutable_address()->set_city("Oslo");
  for (int s : {1, 2, 3}) p->add_scores(s);
  Address* a = p->add_previous();
  a->set_city("Rome");
  a->set_zip(100);
  p->add_previous()->set_city("Lima");
  // The explicit length matters: the bytes start with NUL, and building the string from the bare
  // literal would stop there and give an empty photo.
  p->set_photo(std::string("\x00\x01", 2));
  // All 64 bits set, 18446744073709551615. This is above the signed 64-bit maximum, so a reader
  // that went through int64 would show -1.
  p->set_big(~uint64_t{0});
  p->set_height(1.5);
  // 0.25 is exact in binary, as is 1.5 above, so widening the float to a double leaves no stray
  // digits in the expected repr.
  p->set_weight(0.25f);
  p->set_active(true);
  p->set_level(3);
  p->set_nickname("nick");
  // GREEN goes in before RED so that sorted(m.favourites) has to reorder them, and so that
  // favourites[1], not favourites[0], equals m.color.
  p->add_favourites(test::GREEN);
  p->add_favourites(test::RED);
  (*p->mutable_tags())["a"] = 1;
  // Set so that the tests can show an extension staying out of attributes, repr and the converted
  // dict even when it has a value.
  p->SetExtension(test::note, "ext");
  return p;
}

// A chain of n nodes linked through next, labelled 0, 1, ...
std::shared_ptr<Node> Chain(int n) {
  // The root counts as the first node, so Chain(3) gives labels "0", "1" and "2" with two links
  // between them.
  auto root = std::make_shared<Node>();
  Node* cur = root.get();
  for (int i = 0; i < n; ++i) {
    cur->set_label(std::to_string(i));
    // The last node must not call mutable_next: that call would create the sub-message and mark it
    // as set, making the chain one node longer for code that tells set from unset.
    if (i + 1 < n) cur = cur->mutable_next();
  }
  return root;
}

// Keys come back in the table's own iteration order and are not sorted here, so comparing the
// result with a vector checks the order of the keys as well as their presence. The argument must
// be a dict with string keys.
std::vector<std::string> DictKeys(sl::Value d) {
  std::vector<std::string> keys;
  d.cast<sl::Dict>()->table().ForEach(
      [&](const sl::HashTable::Entry& e) { keys.emplace_back(sl::StrView(e.key)); });
  return keys;
}

// Returns the value stored under key. A missing key or a non-dict is recorded as a test failure
// and yields a default Value, so the caller carries on; gtest's ASSERT macros cannot be used in a
// function that returns a value.
sl::Value Lookup(sl::Thread& t, sl::Value d, std::string_view key) {
  EXPECT_TRUE(d.is(sl::ObjKind::Dict)) << d.Repr();
  if (!d.is(sl::ObjKind::Dict)) return sl::Value();
  auto r = d.cast<sl::Dict>()->Get(t, sl::MakeString(t, key));
  EXPECT_TRUE(r.ok() && r->has_value()) << "no key " << key << " in " << d.Repr();
  // Two layers are unwrapped: the outer Result says whether the lookup itself worked, the inner
  // optional whether the key was there.
  return r.ok() && r->has_value() ? **r : sl::Value();
}

TEST(ProtoMessage, FieldsReadFromScriptsSetAndUnset) {
  sl::Thread t;
  sl::Value full = NewMessageValue(t, FullPerson());
  sl::Value empty = NewMessageValue(t, std::make_shared<Person>());
  struct Case {
    // set is the repr expected from the full person, unset the one from a person with no fields
    // set. An unset field has to read as its declared default, for example 7 for level, and not as
    // an error.
    std::string expr, set, unset;
  } cases[] = {
      {"m.name", R"("x")", R"("")"},
      {"m.age", "42", "0"},
      {"m.color", "RED", "COLOR_UNSPECIFIED"},
      {"(m.color.name, m.color.number)", R"(("RED", 1))", R"(("COLOR_UNSPECIFIED", 0))"},
      {"str(m.color)", R"("RED")", R"("COLOR_UNSPECIFIED")"},
      {"m.size", "SMALL", "SMALL"},  // a declared enum default
      {"m.address.city", R"("Oslo")", R"("")"},
      {"m.address.zip", "0", "0"},
      {"m.scores", "[1, 2, 3]", "[]"},
      {"len(m.scores)", "3", "0"},
      {"m.scores[-1] if m.scores else None", "3", "None"},
      {"m.scores[1:]", "[2, 3]", "[]"},
      {"m.scores[::-2]", "[3, 1]", "[]"},
      {"[s * 2 for s in m.scores]", "[2, 4, 6]", "[]"},
      {"(2 in m.scores, 9 in m.scores)", "(True, False)", "(False, False)"},
      {"[p.city for p in m.previous]", R"(["Rome", "Lima"])", "[]"},
      {"m.previous[0].zip if m.previous else -1", "100", "-1"},
      {"m.photo", R"(b"\x00\x01")", R"(b"")"},
      {"m.big", "18446744073709551615", "0"},
      {"(m.height, m.weight)", "(1.5, 0.25)", "(0.0, 0.0)"},
      {"m.active", "True", "False"},
      {"m.level", "3", "7"},  // a declared int default
      {"m.nickname", R"("nick")", R"("none")"},
      {"m.favourites", "[GREEN, RED]", "[]"},
      {"{e.key: e.value for e in m.tags}", R"({"a": 1})", "{}"},
      {"(type(m), type(m.address), type(m.scores), type(m.color), type(m.descriptor))",
       R"(("fenra.test.Person", "fenra.test.Address", "proto.RepeatedField", )"
       R"("proto.EnumValueDescriptor", "proto.Descriptor"))",
       R"(("fenra.test.Person", "fenra.test.Address", "proto.RepeatedField", )"
       R"("proto.EnumValueDescriptor", "proto.Descriptor"))"},
      {"(m.descriptor.full_name, m.descriptor.name, m.address.descriptor.fields)",
       R"(("fenra.test.Person", "Person", ("city", "zip")))",
       R"(("fenra.test.Person", "Person", ("city", "zip")))"},
      // Extensions are not attributes.
      {"(hasattr(m, \"note\"), hasattr(m, \"tags\"), \"descriptor\" in dir(m))",
       "(False, True, True)", "(False, True, True)"},
  };
  for (const Case& c : cases) {
    // Both messages live on one sl::Thread and are reused by the whole table, so the cases must
    // not change them.
    Outcome set = Eval(t, full, c.expr);
    EXPECT_TRUE(set.ok) << c.expr << ": " << set.text;
    EXPECT_EQ(set.text, c.set) << c.expr;
    Outcome unset = Eval(t, empty, c.expr);
    EXPECT_TRUE(unset.ok) << c.expr << ": " << unset.text;
    EXPECT_EQ(unset.text, c.unset) << c.expr;
  }
}

TEST(ProtoMessage, ScriptsCannotChangeMessagesOrMisuseTheirValues) {
  sl::Thread t;
  sl::Value m = NewMessageValue(t, FullPerson());
  struct Case {
    // want is a fragment of the error message, matched with find below, so the position or wording
    // around it may change without breaking the case.
    std::string src, want;
  } cases[] = {
      {"m.name = \"y\"", "messages are read-only"},
      {"m.scores[0] = 5", "does not support item assignment"},
      {"m.scores.append(1)", "has no .append field or method"},
      {"result = m.nope", "fenra.test.Person has no .nope field or method"},
      {"result = m.scores[7]", "out of range"},
      {"result = {m.scores: 1}", "unhashable"},
      {"result = m.color < m.size", "cannot compare"},
  };
  for (const Case& c : cases) {
    // The sources are whole statements, some of them assignments to a field or an element, so they
    // cannot go through Eval, which prefixes "result = ".
    Outcome o = RunSnippet(t, c.src + "\n", {{"m", m}});
    EXPECT_FALSE(o.ok) << c.src;
    EXPECT_NE(o.text.find(c.want), std::string::npos) << c.src << ": " << o.text;
  }
  EXPECT_EQ(FullPerson()->name(), "x");
}

TEST(ProtoMessage, EqualityOrderAndHashing) {
  sl::Thread t;
  // m and m2 come from separate FullPerson calls, so m == m2 can hold only by comparing contents.
  // Lookups such as {m.color: 1}[m2.color] further need equal values taken from different messages
  // to hash alike.
  sl::Predeclared pre = {{"m", NewMessageValue(t, FullPerson())},
                         {"m2", NewMessageValue(t, FullPerson())},
                         {"e", NewMessageValue(t, std::make_shared<Person>())}};
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"m == m2", "True"},
      {"m == e", "False"},
      {"m.address == m2.address", "True"},
      {"m.previous[0] == m.previous[1]", "False"},
      {"m.scores == m2.scores", "True"},
      {"m.scores == e.scores", "False"},
      {"m.scores == [1, 2, 3]", "False"},  // a repeated field is not a list
      {"m.color == m.favourites[1]", "True"},
      {"m.color == m.favourites[0]", "False"},
      {"m.color == m.size", "False"},  // same number, different enums
      {"m.color.number == m.size.number", "True"},
      {"m.color < m.favourites[0]", "True"},
      {"sorted(m.favourites)", "[RED, GREEN]"},
      {"{m.color: 1}[m2.color]", "1"},
      {"m.descriptor == e.descriptor", "True"},
      {"m.descriptor == m.address.descriptor", "False"},
      {"{m.descriptor: 1}[e.descriptor]", "1"},
  };
  for (const Case& c : cases) {
    // Eval binds just m, and these expressions also use m2 and e.
    Outcome o = RunSnippet(t, "result = " + c.expr + "\n", pre);
    EXPECT_TRUE(o.ok) << c.expr << ": " << o.text;
    EXPECT_EQ(o.text, c.want) << c.expr;
  }
}

TEST(ProtoMessage, ReprShowsSetFieldsInNumberOrder) {
  sl::Thread t;
  auto p = std::make_shared<Person>();
  // The fields are set in an order unlike the expected one (scores and address before name and
  // color), so the repr cannot pass by following the order of the calls.
  p->add_scores(1);
  p->add_scores(2);
  p->mutable_address()->set_city("Oslo");
  p->set_name("x");
  p->set_color(test::RED);
  p->set_photo("\x01");
  (*p->mutable_tags())["k"] = 5;
  p->SetExtension(test::note, "hidden");
  EXPECT_EQ(NewMessageValue(t, p).Repr(),
            R"(fenra.test.Person(name = "x", color = RED, address = fenra.test.Address(city = )"
            R"("Oslo"), scores = [1, 2], photo = b"\x01", tags = [fenra.test.Person.TagsEntry()"
            R"(key = "k", value = 5)]))");
  EXPECT_EQ(NewMessageValue(t, std::make_shared<Person>()).Repr(), "fenra.test.Person()");
  // str of a message (and so the text a handler's result becomes) is its repr.
  Outcome o = Eval(t, NewMessageValue(t, p), "str(m.address)");
  // The result is itself a string and the Outcome holds its repr, hence the outer quotes and the
  // escaped inner ones. The x delimiter is needed because the text contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(o.text, R"x("fenra.test.Address(city = \"Oslo\")")x");
}

TEST(ProtoMessage, HandlesAndNull) {
  sl::Thread t;
  std::shared_ptr<const google::protobuf::Message> p = FullPerson();
  sl::Value m = NewMessageValue(t, p);
  const auto* back = AsMessage(m);
  ASSERT_NE(back, nullptr);
  // The same address on both sides shows that the value shares the host's message and does not
  // copy it.
  EXPECT_EQ(back->get(), p.get());
  EXPECT_EQ(AsMessage(sl::Value::Int(1)), nullptr);
  EXPECT_EQ(AsMessage(sl::MakeString(t, "x")), nullptr);
  // A null handle becomes None, so scripts do not meet a message value with nothing behind it.
  EXPECT_TRUE(NewMessageValue(t, nullptr).is_none());

  // A sub-message keeps the whole message alive after the host lets go.
  auto address = sl::GetAttr(t, m, "address");
  ASSERT_TRUE(address.ok());
  // Drops the host's own reference; the read below goes through the address value alone.
  p.reset();
  back = nullptr;
  EXPECT_EQ(Eval(t, *address, "m.city").text, R"("Oslo")");
}

TEST(ProtoToMap, NameAndAgeGiveKeysInByteOrder) {
  sl::Thread t;
  auto pet = std::make_shared<test::Pet>();
  pet->set_name("x");
  auto d = protoToMap(t, NewMessageValue(t, pet));
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Age was not set and still gets a key. The descriptor entry is sorted in among the fields, not
  // appended after them.
  EXPECT_EQ(DictKeys(*d), (std::vector<std::string>{"age", "descriptor", "name"}));
  sl::Value age = Lookup(t, *d, "age");
  ASSERT_TRUE(age.is_small_int());
  EXPECT_EQ(age.int_value(), 0);
  EXPECT_EQ(Lookup(t, *d, "name").Repr(), R"("x")");
  EXPECT_EQ(Lookup(t, *d, "descriptor").Repr(), "<proto.Descriptor fenra.test.Pet>");
}

TEST(ProtoToMap, NestedMessagesBecomeDictsAndTheRestStays) {
  for (bool set : {true, false}) {
    SCOPED_TRACE(set ? "set" : "unset");
    sl::Thread t;
    std::shared_ptr<Person> p = set ? FullPerson() : std::make_shared<Person>();
    auto d = protoToMap(t, NewMessageValue(t, p));
    ASSERT_TRUE(d.ok()) << d.error().message();
    std::vector<std::string> want;
    // The expected keys are taken from the generated descriptor, so a field added to Person is
    // covered without editing this test. Extensions are not among a type's own fields, so one
    // leaking into the dict would show up as a surplus key.
    for (int i = 0; i < Person::descriptor()->field_count(); ++i) {
      want.push_back(Person::descriptor()->field(i)->name());
    }
    want.push_back("descriptor");
    // std::string compares by byte, the same order the dict's keys are expected in.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(DictKeys(*d), want);  // no extension

    sl::Value address = Lookup(t, *d, "address");
    // Holds in both rounds: an unset address also becomes a dict, filled with defaults.
    EXPECT_EQ(DictKeys(address), (std::vector<std::string>{"city", "descriptor", "zip"}));
    EXPECT_EQ(Lookup(t, address, "city").Repr(), set ? R"("Oslo")" : R"("")");
    EXPECT_EQ(Lookup(t, address, "zip").Repr(), "0");
    // A frozen dict would refuse the += in the snippet further down.
    EXPECT_FALSE(address.object()->frozen());
    EXPECT_FALSE(d->object()->frozen());

    // Repeated and map fields stay as views, and the messages inside them are not converted. That
    // is why the snippet below reads p.city as an attribute but m["address"]["city"] by key.
    for (const char* repeated : {"scores", "previous", "favourites", "tags"}) {
      EXPECT_EQ(Lookup(t, *d, repeated).TypeName(), "proto.RepeatedField") << repeated;
    }
    EXPECT_EQ(Lookup(t, *d, "color").TypeName(), "proto.EnumValueDescriptor");
    EXPECT_EQ(Lookup(t, *d, "level").Repr(), set ? "3" : "7");

    // The handler gets ordinary dicts: it reads and changes them.
    Outcome o =
        RunSnippet(t,
                   "m[\"address\"][\"city\"] += \"!\"\n"
                   "result = (m[\"address\"][\"city\"], [p.city for p in m[\"previous\"]])\n",
                   {{"m", *d}});
    // In the unset round the city starts as the empty string, so appending leaves just "!".
    EXPECT_EQ(o.text, set ? R"(("Oslo!", ["Rome", "Lima"]))" : R"(("!", []))") << o.text;
  }
}

TEST(ProtoToMap, AFieldNamedDescriptorShadowsTheTypeDescriptor) {
  // Generated classes cannot have a field called descriptor (it clashes with
  // their descriptor()), so this type is built at run time. The pool and the
  // factory outlive the thread that holds the message.
  google::protobuf::FileDescriptorProto file;
  file.set_name("named.proto");
  file.set_package("fenra.test");
  google::protobuf::DescriptorProto* type = file.add_message_type();
  type->set_name("Named");
  // Field numbers must be unique within a message type; the loop gives descriptor 1 and other 2.
  int number = 1;
  for (const char* name : {"descriptor", "other"}) {
    google::protobuf::FieldDescriptorProto* f = type->add_field();
    f->set_name(name);
    f->set_number(number++);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  }
  google::protobuf::DescriptorPool pool;
  // BuildFile returns null when the definition is rejected, and the lookups after it would then
  // have nothing to find.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  const google::protobuf::Descriptor* named = pool.FindMessageTypeByName("fenra.test.Named");
  ASSERT_NE(named, nullptr);
  // New() hands ownership to the caller, and the shared_ptr takes it over here.
  std::shared_ptr<google::protobuf::Message> n(factory.GetPrototype(named)->New());
  // There is no generated class and so no setter; reflection is the way to fill the field.
  n->GetReflection()->SetString(n.get(), named->FindFieldByName("descriptor"), "mine");

  // Locals are destroyed in reverse order, so declaring the thread here makes it go before the
  // factory and the pool that the message's type depends on.
  sl::Thread t;
  sl::Value m = NewMessageValue(t, n);
  auto d = protoToMap(t, m);
  ASSERT_TRUE(d.ok()) << d.error().message();
  // Two keys, not three: the field takes the name and the type descriptor is left out. The eval
  // below expects attribute reads to settle the clash the same way.
  EXPECT_EQ(DictKeys(*d), (std::vector<std::string>{"descriptor", "other"}));
  EXPECT_EQ(Lookup(t, *d, "descriptor").Repr(), R"("mine")");
  EXPECT_EQ(Eval(t, m, "(m.descriptor, m.other, type(m))").text,
            R"(("mine", "", "fenra.test.Named"))");
}

TEST(ProtoToMap, SelfContainingTypesStopAtUnsetRepeats) {
  sl::Thread t;
  // Nothing set: next (a Node inside a Node) stays a message value; leaf is
  // a new type and expands, and its back (a Node again) stays.
  auto d = protoToMap(t, NewMessageValue(t, std::make_shared<Node>()));
  ASSERT_TRUE(d.ok()) << d.error().message();
  // AsMessage gives null for a dict, so a non-null result proves that next was left unexpanded.
  // Expanding unset defaults without this stop would not end, since a Node contains a Node.
  EXPECT_NE(AsMessage(Lookup(t, *d, "next")), nullptr);
  sl::Value leaf = Lookup(t, *d, "leaf");
  EXPECT_EQ(DictKeys(leaf), (std::vector<std::string>{"back", "descriptor", "weight"}));
  EXPECT_NE(AsMessage(Lookup(t, leaf, "back")), nullptr);
  // Scripts can still read the unexpanded defaults.
  EXPECT_EQ(Eval(t, Lookup(t, *d, "next"), "(m.label, m.next.next.label)").text, R"(("", ""))");

  // Set messages always expand, whatever their type.
  auto chain = protoToMap(t, NewMessageValue(t, Chain(3)));
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  // Lookup requires a dict at each step, so getting here shows that both set next fields expanded
  // although Node had already been seen.
  sl::Value third = Lookup(t, Lookup(t, *chain, "next"), "next");
  EXPECT_EQ(Lookup(t, third, "label").Repr(), R"("2")");
  // The third node is the end of the chain: its next is unset and repeats a type, so it stays a
  // message.
  EXPECT_NE(AsMessage(Lookup(t, third, "next")), nullptr);
}

TEST(ProtoToMap, NestingIsBounded) {
  sl::Thread t;
  // The deepest node of a full-depth chain leaves its unset leaf unexpanded;
  // one level less and it expands.
  for (int n : {99, 100}) {
    // Each node takes one level. With 99 nodes the last one's leaf sits at level 100 and still
    // fits; with 100 nodes it would be at level 101, so it is left as a message and no error is
    // raised.
    auto d = protoToMap(t, NewMessageValue(t, Chain(n)));
    ASSERT_TRUE(d.ok()) << d.error().message();
    sl::Value last = *d;
    // Takes n - 1 steps from the root, which lands on the node labelled n - 1.
    for (int i = 1; i < n; ++i) last = Lookup(t, last, "next");
    EXPECT_EQ(Lookup(t, last, "label").Repr(), "\"" + std::to_string(n - 1) + "\"");
    EXPECT_EQ(Lookup(t, last, "leaf").is(sl::ObjKind::Dict), n == 99) << n;
  }
  // Here the 101st node is set, and set messages are not left unexpanded, so the whole conversion
  // fails instead of returning a shortened dict.
  auto deep = Chain(101);
  auto bad = protoToMap(t, NewMessageValue(t, deep));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "message nesting exceeds 100 levels");
  // repr cuts off at the same depth.
  std::string text = NewMessageValue(t, deep).Repr();
  // Label "99" belongs to the hundredth node. Its next, the 101st, is printed as (...), so repr
  // shortens the text where protoToMap reports an error.
  EXPECT_NE(text.find("label = \"99\", next = fenra.test.Node(...)"), std::string::npos);
}

TEST(ProtoToMap, FailuresAreErrors) {
  {
    sl::Thread t;
    // A non-message argument gives an error naming the script type it got, not a crash or None.
    auto r = protoToMap(t, sl::Value::Int(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "protoToMap: got int, want a message");
  }
  {
    // Far too little memory: the dict insertions fail, and say why.
    sl::Thread t("small", 2048);
    // The second constructor argument is the thread's memory limit, far below what the converted
    // person needs. The failure has to come back through the Result with its cause kept, not as a
    // partly filled dict.
    auto r = protoToMap(t, NewMessageValue(t, FullPerson()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("memory budget"), std::string::npos) << r.error().message();
  }
}

TEST(ProtoToMap, PayloadConversionUsesIt) {
  sl::Thread t;
  api::Map payload;
  auto pet = std::make_shared<test::Pet>();
  pet->set_name("x");
  // The message sits inside an ordinary map, so the conversion has to recognise it while walking
  // the payload.
  payload.Set("pet", api::Any::Proto(pet));
  auto v = recursiveToValue(t, api::Any::FromMap(payload));
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Comparing the whole repr checks several things at once: the message became a nested dict, its
  // keys are in byte order, the unset age reads 0 and the descriptor entry is present.
  EXPECT_EQ(v->Repr(),
            R"({"pet": {"age": 0, "descriptor": <proto.Descriptor fenra.test.Pet>, "name": "x"}})");
}

}  // namespace
}  // namespace fenra::runtime::internal
