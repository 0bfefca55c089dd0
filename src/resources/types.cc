// Naming operations, the builder's JSON and protobuf forms, and the
// load-time registration of the kinds.
#include <google/protobuf/text_format.h>

#include <climits>
#include <mutex>

#include "resources/builder.pb.h"
#include "resources/resources.h"

namespace fenra::resources {

const GroupVersion& ResourceGroupVersion() {
  // Built once, on the first call from any thread; callers share this object, so the reference
  // stays usable until static objects are destroyed at exit.
  static const GroupVersion gv{std::string(kGroup), std::string(kVersion)};
  return gv;
}

// Naming ---------------------------------------------------------------------

std::string ResourceReference::FQN() const { return Name + "." + Namespace; }

// Neither part is checked: Name "clicks" with an empty Namespace gives "clicks.". The text equals
// ResourceReference().FQN() for the same object.
std::string Feature::FQN() const { return ObjectMeta.Name + "." + ObjectMeta.Namespace; }

std::string FeatureSet::FQN() const { return ObjectMeta.Name + "." + ObjectMeta.Namespace; }

std::string DataConnector::FQN() const { return ObjectMeta.Name + "." + ObjectMeta.Namespace; }

// The return type carries its namespace because, inside the class, the plain name finds this
// method. The names are copied, so a later rename does not reach the reference.
resources::ResourceReference Feature::ResourceReference() const {
  resources::ResourceReference r;
  r.Name = ObjectMeta.Name;
  r.Namespace = ObjectMeta.Namespace;
  return r;
}

resources::ResourceReference DataConnector::ResourceReference() const {
  resources::ResourceReference r;
  r.Name = ObjectMeta.Name;
  r.Namespace = ObjectMeta.Namespace;
  return r;
}

// Protobuf -------------------------------------------------------------------

std::string ResourceReference::Marshal() const {
  pb::ResourceReference m;
  // Setting a field to an empty text would still mark it present and write it. With Name "a" and
  // no Namespace the encoding is three bytes: tag, length 1, "a".
  if (!Name.empty()) m.set_name(Name);
  if (!Namespace.empty()) m.set_namespace_(Namespace);
  return m.SerializeAsString();
}

base::Status ResourceReference::Unmarshal(std::string_view data) {
  pb::ResourceReference m;
  // ParseFromArray takes an int length, so a larger size is refused before the cast could change
  // it. The record is assigned only after a successful parse, so a failure leaves it as it was.
  if (data.size() > INT32_MAX || !m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Error("cannot decode a ResourceReference protobuf message");
  }
  Name = m.name();
  Namespace = m.namespace_();
  return {};
}

namespace {

pb::FeatureBuilder ToMessage(const FeatureBuilder& b) {
  pb::FeatureBuilder m;
  // Presence is carried over, not length: an absent document encodes to 0 bytes, a present empty
  // one to 2 (tag and zero length).
  if (b.Raw) m.set_raw(*b.Raw);
  return m;
}

}  // namespace

std::string FeatureBuilder::MarshalJSON() const {
  // An empty text is not a JSON value, so "null" stands in to keep an enclosing document valid.
  if (!Raw || Raw->empty()) return "null";
  return *Raw;
}

void FeatureBuilder::UnmarshalJSON(std::string_view data) {
  // The match is exact, so "null" with surrounding spaces is stored as a document.
  if (data.empty() || data == "null") return;
  Raw = std::string(data);
}

std::string FeatureBuilder::Marshal() const { return ToMessage(*this).SerializeAsString(); }

base::Result<size_t> FeatureBuilder::MarshalTo(std::span<char> buf) const {
  pb::FeatureBuilder m = ToMessage(*this);
  size_t n = m.ByteSizeLong();
  // Checked before anything is written, so a short buffer is left untouched.
  if (buf.size() < n) {
    return base::Error(
        base::Format("buffer of %zu bytes is too small for a message of %zu bytes", buf.size(), n));
  }
  if (!m.SerializeToArray(buf.data(), static_cast<int>(n))) {
    return base::Error("cannot encode a FeatureBuilder protobuf message");
  }
  return n;
}

size_t FeatureBuilder::Size() const { return ToMessage(*this).ByteSizeLong(); }

base::Status FeatureBuilder::Unmarshal(std::string_view data) {
  pb::FeatureBuilder m;
  if (data.size() > INT32_MAX || !m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return base::Error("cannot decode a FeatureBuilder protobuf message");
  }
  if (m.has_raw()) {
    Raw = std::move(*m.mutable_raw());
  } else {
    Raw.reset();
  }
  return {};
}

void FeatureBuilder::Merge(const FeatureBuilder& src) {
  // A present but empty document in src still replaces this one.
  if (src.Raw) Raw = src.Raw;
}

void FeatureBuilder::Reset() { Raw.reset(); }

std::string FeatureBuilder::String() const {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  // Single-line mode leaves a space after the last field, which the loop below trims. Spaces
  // inside the document are safe from it, as they sit before the closing quote.
  printer.SetSingleLineMode(true);
  printer.PrintToString(ToMessage(*this), &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

const google::protobuf::Descriptor* FeatureBuilder::Descriptor() {
  return pb::FeatureBuilder::descriptor();
}

// Registration ---------------------------------------------------------------

// The registrations are recorded when the builder is first asked for, by
// whichever thread asks first (the initialisation of a function-local static
// runs once and makes every other caller wait for it). No reader can see the
// builder before the kinds are in it, however the library is linked and
// whether or not a load-time initialiser has run yet.
SchemeBuilder& GetSchemeBuilder() {
  // The builder is never deleted, so the returned reference holds even during static destruction.
  static SchemeBuilder* builder = [] {
    auto* b = new SchemeBuilder(ResourceGroupVersion());
    b->Register<DataConnector, DataConnectorList>();
    b->Register<Feature, FeatureList>();
    b->Register<FeatureSet, FeatureSetList>();
    return b;
  }();
  return *builder;
}

void RegisterKinds() { (void)GetSchemeBuilder(); }

base::Status AddToScheme(Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace fenra::resources
