// Script values over protocol-buffer messages, read through reflection, and
// protoToMap, which turns a message into a dict of its fields.
//
// Four read-only value types:
//   - a message value, whose type name is the message's full name (so type()
//     tells message types apart), with one attribute per non-extension field
//     and "descriptor";
//   - "proto.Descriptor", the message type: full_name, name and fields (the
//     field names in declaration order);
//   - "proto.EnumValueDescriptor", an enumeration value: name and number; its
//     str and repr are its name, and two are equal when they share type and
//     number;
//   - "proto.RepeatedField", a repeated field as a sequence whose elements
//     are read as singular fields are. A map field is a repeated field of its
//     entry messages, each with the attributes key and value.
//
// A message value shares ownership of the host message; values read from it
// (sub-messages, repeated fields) keep the same owner alive.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/internal/internal.h"

namespace fenra::runtime::internal {

namespace {

namespace pb = google::protobuf;
namespace sl = fenra::starlark;

using MessagePtr = std::shared_ptr<const pb::Message>;

// Deepest nesting of messages that protoToMap converts and repr prints;
// protobuf's own parser refuses deeper messages by default.
constexpr size_t kMaxNesting = 100;

sl::Value NewEnumValue(sl::Heap& h, const pb::EnumValueDescriptor* e);
sl::Value NewDescriptorValue(sl::Heap& h, const pb::Descriptor* d);

// Element `index` of a repeated field, or the singular field when index < 0,
// for every kind but messages. Unset singular fields give their defaults,
// which is what reflection's getters return for them.
sl::Value ReadScalar(sl::Heap& h, const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return sl::Value::Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return sl::Value::Int(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return sl::Value::Int(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return sl::IntFromUint64(h, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return sl::Value::Float(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return sl::Value::Float(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return sl::Value::Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // Numbers the enum does not declare (open enums) come back as
      // placeholder descriptors, so this is never null.
      return NewEnumValue(h, rep ? r->GetRepeatedEnum(m, f, index) : r->GetEnum(m, f));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return sl::Bytes::New(h, s);
      return sl::String::New(h, s);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return sl::Value();
}

// The sub-message in field f (element `index`, or singular when index < 0).
// An unset singular field gives the type's default instance, which needs no
// allocation and so cannot expand forever for a type that contains itself.
const pb::Message& SubMessage(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  return index >= 0 ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
}

sl::Value ReadElement(sl::Heap& h, const MessagePtr& m, const pb::FieldDescriptor* f, int index);

// Text forms --------------------------------------------------------------------

void PrintMessage(sl::Printer& p, sl::Heap& scratch, const pb::Message& m, size_t depth);

void PrintElement(sl::Printer& p, sl::Heap& scratch, const pb::Message& m,
                  const pb::FieldDescriptor* f, int index, size_t depth) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    PrintMessage(p, scratch, SubMessage(m, f, index), depth + 1);
  } else {
    p.Print(ReadScalar(scratch, m, f, index));
  }
}

void PrintRepeated(sl::Printer& p, sl::Heap& scratch, const pb::Message& m,
                   const pb::FieldDescriptor* f, size_t depth) {
  p.out += '[';
  int n = m.GetReflection()->FieldSize(m, f);
  for (int i = 0; i < n; ++i) {
    if (i > 0) p.out += ", ";
    PrintElement(p, scratch, m, f, i, depth);
  }
  p.out += ']';
}

// Full.Name(field = value, ...) over the fields that are set, in field-number
// order; deeper than kMaxNesting prints "...".
void PrintMessage(sl::Printer& p, sl::Heap& scratch, const pb::Message& m, size_t depth) {
  p.out += m.GetDescriptor()->full_name();
  p.out += '(';
  if (depth >= kMaxNesting) {
    p.out += "...)";
    return;
  }
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  bool first = true;
  for (const pb::FieldDescriptor* f : fields) {
    if (f->is_extension()) continue;
    if (!first) p.out += ", ";
    first = false;
    p.out += f->name();
    p.out += " = ";
    if (f->is_repeated()) {
      PrintRepeated(p, scratch, m, f, depth);
    } else {
      PrintElement(p, scratch, m, f, -1, depth);
    }
  }
  p.out += ')';
}

// Values --------------------------------------------------------------------------

// A message, read-only.
class MessageValue final : public sl::Object {
 public:
  explicit MessageValue(MessagePtr m) : Object(sl::ObjKind::Other), msg_(std::move(m)) {
    frozen_ = true;
  }
  const MessagePtr& message() const { return msg_; }

  std::string_view TypeName() const override { return msg_->GetDescriptor()->full_name(); }

  void Repr(sl::Printer& p) const override {
    sl::Heap scratch;  // holds the scalars printed on the way
    PrintMessage(p, scratch, *msg_, 0);
  }

  sl::Result<bool> Equal(sl::Thread&, const Object& other, int) const override {
    const pb::Message& o = *static_cast<const MessageValue&>(other).msg_;
    // Equal full names from different descriptor pools are different types.
    if (o.GetDescriptor() != msg_->GetDescriptor()) return false;
    return pb::util::MessageDifferencer::Equals(*msg_, o);
  }

  sl::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    const pb::Descriptor* d = msg_->GetDescriptor();
    // A field called "descriptor" shadows the type's descriptor: data first.
    if (const pb::FieldDescriptor* f = d->FindFieldByName(std::string(name))) {
      return std::optional<sl::Value>(Field(t.heap(), f));
    }
    if (name == "descriptor") return std::optional<sl::Value>(NewDescriptorValue(t.heap(), d));
    return std::optional<sl::Value>();
  }

  void AttrNames(std::vector<std::string>& out) const override {
    const pb::Descriptor* d = msg_->GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->name());
    out.push_back("descriptor");
  }

  sl::Status SetAttr(sl::Thread&, std::string_view name, sl::Value) override {
    return base::Error(base::Format("cannot assign to .%.*s field of %s: messages are read-only",
                                    static_cast<int>(name.size()), name.data(),
                                    msg_->GetDescriptor()->full_name().c_str()));
  }

  // The value of field f: a repeated-field value, or the singular value.
  sl::Value Field(sl::Heap& h, const pb::FieldDescriptor* f) const;

 private:
  MessagePtr msg_;
};

// A message type.
class DescriptorValue final : public sl::Object {
 public:
  static constexpr bool kFinalize = false;
  explicit DescriptorValue(const pb::Descriptor* d) : Object(sl::ObjKind::Other), d_(d) {
    frozen_ = true;
  }

  std::string_view TypeName() const override { return "proto.Descriptor"; }
  void Repr(sl::Printer& p) const override {
    p.out += "<proto.Descriptor ";
    p.out += d_->full_name();
    p.out += '>';
  }
  sl::Result<uint64_t> Hash(sl::Thread&) const override { return std::hash<const void*>()(d_); }
  sl::Result<bool> Equal(sl::Thread&, const Object& other, int) const override {
    return static_cast<const DescriptorValue&>(other).d_ == d_;
  }

  sl::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    if (name == "full_name") return std::optional<sl::Value>(sl::MakeString(t, d_->full_name()));
    if (name == "name") return std::optional<sl::Value>(sl::MakeString(t, d_->name()));
    if (name == "fields") {
      sl::Tuple* names = sl::Tuple::New(t.heap(), static_cast<size_t>(d_->field_count()));
      for (int i = 0; i < d_->field_count(); ++i) {
        (*names)[static_cast<size_t>(i)] = sl::MakeString(t, d_->field(i)->name());
      }
      return std::optional<sl::Value>(names);
    }
    return std::optional<sl::Value>();
  }
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(), {"fields", "full_name", "name"});
  }

 private:
  const pb::Descriptor* d_;
};

// An enumeration value.
class EnumValue final : public sl::Object {
 public:
  static constexpr bool kFinalize = false;
  explicit EnumValue(const pb::EnumValueDescriptor* e) : Object(sl::ObjKind::Other), e_(e) {
    frozen_ = true;
  }

  std::string_view TypeName() const override { return "proto.EnumValueDescriptor"; }
  void Repr(sl::Printer& p) const override { p.out += e_->name(); }
  sl::Result<uint64_t> Hash(sl::Thread&) const override {
    return std::hash<const void*>()(e_->type()) ^ static_cast<uint64_t>(e_->number());
  }
  // Placeholders for undeclared numbers are distinct descriptors, so equality
  // goes by type and number rather than by descriptor.
  sl::Result<bool> Equal(sl::Thread&, const Object& other, int) const override {
    const pb::EnumValueDescriptor* o = static_cast<const EnumValue&>(other).e_;
    return o->type() == e_->type() && o->number() == e_->number();
  }
  sl::Result<int> Compare(sl::Thread&, const Object& other, int) const override {
    const pb::EnumValueDescriptor* o = static_cast<const EnumValue&>(other).e_;
    if (o->type() != e_->type()) {
      return base::Error("cannot compare values of enums " + e_->type()->full_name() + " and " +
                         o->type()->full_name());
    }
    return e_->number() < o->number() ? -1 : e_->number() > o->number() ? 1 : 0;
  }

  sl::Result<std::optional<sl::Value>> Attr(sl::Thread& t, std::string_view name) const override {
    if (name == "name") return std::optional<sl::Value>(sl::MakeString(t, e_->name()));
    if (name == "number") return std::optional<sl::Value>(sl::Value::Int(e_->number()));
    return std::optional<sl::Value>();
  }
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(), {"name", "number"});
  }

 private:
  const pb::EnumValueDescriptor* e_;
};

// A repeated field of a message, as a read-only sequence.
class RepeatedValue final : public sl::Object {
 public:
  RepeatedValue(MessagePtr owner, const pb::FieldDescriptor* f)
      : Object(sl::ObjKind::Other), owner_(std::move(owner)), f_(f) {
    frozen_ = true;
  }

  std::string_view TypeName() const override { return "proto.RepeatedField"; }
  void Repr(sl::Printer& p) const override {
    sl::Heap scratch;
    PrintRepeated(p, scratch, *owner_, f_, 0);
  }
  bool Truth() const override { return size() != 0; }
  std::optional<int64_t> Len() const override { return size(); }

  sl::Result<sl::Value> Index(sl::Thread& t, int64_t i) const override {
    return ReadElement(t.heap(), owner_, f_, static_cast<int>(i));
  }

  sl::Result<sl::Value> Slice(sl::Thread& t, int64_t lo, int64_t hi, int64_t step) const override {
    auto* l = t.heap().New<sl::List>(t.heap());
    for (int64_t i = lo; step > 0 ? i < hi : i > hi; i += step) {
      sl::Value v = ReadElement(t.heap(), owner_, f_, static_cast<int>(i));
      if (sl::Status s = l->Append(t, v); !s.ok()) return s.error();
    }
    return sl::Value(l);
  }

  std::unique_ptr<sl::Iterator> Iterate(sl::Thread& t) override {
    return std::make_unique<It>(t, *this);
  }

  sl::Result<std::optional<bool>> Contains(sl::Thread& t, sl::Value x) const override {
    for (int i = 0, n = size(); i < n; ++i) {
      sl::Result<bool> eq = sl::Equal(t, ReadElement(t.heap(), owner_, f_, i), x);
      if (!eq.ok()) return eq.error();
      if (*eq) return std::optional<bool>(true);
    }
    return std::optional<bool>(false);
  }

  // Equal when both have the same element type, length and equal elements.
  sl::Result<bool> Equal(sl::Thread& t, const Object& other, int) const override {
    const auto& o = static_cast<const RepeatedValue&>(other);
    if (!SameElementType(o) || o.size() != size()) return false;
    for (int i = 0, n = size(); i < n; ++i) {
      sl::Result<bool> eq = sl::Equal(t, ReadElement(t.heap(), owner_, f_, i),
                                      ReadElement(t.heap(), o.owner_, o.f_, i));
      if (!eq.ok() || !*eq) return eq;
    }
    return true;
  }

 private:
  class It final : public sl::Iterator {
   public:
    It(sl::Thread& t, const RepeatedValue& r) : t_(t), r_(r), n_(r.size()) {}
    bool Next(sl::Value* out) override {
      if (i_ >= n_) return false;
      *out = ReadElement(t_.heap(), r_.owner_, r_.f_, i_++);
      return true;
    }

   private:
    sl::Thread& t_;
    const RepeatedValue& r_;
    int i_ = 0;
    int n_;
  };

  int size() const { return owner_->GetReflection()->FieldSize(*owner_, f_); }
  bool SameElementType(const RepeatedValue& o) const {
    return o.f_->type() == f_->type() && o.f_->message_type() == f_->message_type() &&
           o.f_->enum_type() == f_->enum_type();
  }

  MessagePtr owner_;
  const pb::FieldDescriptor* f_;
};

sl::Value NewEnumValue(sl::Heap& h, const pb::EnumValueDescriptor* e) {
  return h.New<EnumValue>(e);
}

sl::Value NewDescriptorValue(sl::Heap& h, const pb::Descriptor* d) {
  return h.New<DescriptorValue>(d);
}

sl::Value ReadElement(sl::Heap& h, const MessagePtr& m, const pb::FieldDescriptor* f, int index) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    // The sub-message lives in (or, as a default instance, outlives) its
    // parent, so it shares the parent's owner.
    return h.New<MessageValue>(MessagePtr(m, &SubMessage(*m, f, index)));
  }
  return ReadScalar(h, *m, f, index);
}

sl::Value MessageValue::Field(sl::Heap& h, const pb::FieldDescriptor* f) const {
  if (f->is_repeated()) return h.New<RepeatedValue>(msg_, f);
  return ReadElement(h, msg_, f, -1);
}

const MessageValue* AsMessageValue(sl::Value v) {
  if (!v.is(sl::ObjKind::Other)) return nullptr;
  return dynamic_cast<const MessageValue*>(v.object());
}

// protoToMap's walk. Set message fields are always converted, and a set
// message nested deeper than kMaxNesting fails the conversion. An unset
// message field holds only defaults; it is converted too, unless its type is
// already being converted further out (for a type that contains itself,
// directly or through others, expansion would never end) or it lies beyond
// kMaxNesting: such a field keeps its message value (the type's default
// instance), whose attributes scripts can still read.
class Converter {
 public:
  explicit Converter(sl::Thread& t) : t_(t) {}

  base::Result<sl::Value> Convert(const MessageValue& mv) {
    if (path_.size() >= kMaxNesting) {
      return base::Error(base::Format("message nesting exceeds %zu levels", kMaxNesting));
    }
    path_.push_back(mv.message()->GetDescriptor());
    base::Result<sl::Value> out = Fields(mv);
    path_.pop_back();
    return out;
  }

 private:
  base::Result<sl::Value> Fields(const MessageValue& mv) {
    const pb::Message& m = *mv.message();
    const pb::Descriptor* d = m.GetDescriptor();
    std::vector<std::string> names;
    mv.AttrNames(names);
    // Byte order: std::string compares its chars as unsigned.
    std::sort(names.begin(), names.end());
    // A field named "descriptor" appears twice; it is one attribute.
    names.erase(std::unique(names.begin(), names.end()), names.end());

    auto* dict = t_.heap().New<sl::Dict>();
    for (const std::string& name : names) {
      sl::Result<std::optional<sl::Value>> attr = mv.Attr(t_, name);
      if (!attr.ok()) {
        return base::Error("failed to get attribute " + name + ": " + attr.error().message());
      }
      if (!*attr) {
        return base::Error("failed to get attribute " + name + ": " + d->full_name() + " has no ." +
                           name + " field");
      }
      sl::Value v = **attr;
      if (const MessageValue* sub = AsMessageValue(v)) {
        const pb::FieldDescriptor* f = d->FindFieldByName(name);
        bool set = f != nullptr && m.GetReflection()->HasField(m, f);
        if (set || (path_.size() < kMaxNesting && !OnPath(sub->message()->GetDescriptor()))) {
          base::Result<sl::Value> nested = Convert(*sub);
          if (!nested.ok()) return nested;
          v = *nested;
        }
      }
      if (sl::Status s = dict->Set(t_, sl::MakeString(t_, name), v); !s.ok()) return s.error();
    }
    return sl::Value(dict);
  }

  bool OnPath(const pb::Descriptor* d) const {
    return std::find(path_.begin(), path_.end(), d) != path_.end();
  }

  sl::Thread& t_;
  std::vector<const pb::Descriptor*> path_;  // types being converted, outermost first
};

}  // namespace

base::Result<sl::Value> protoToMap(sl::Thread& t, sl::Value msg) {
  const MessageValue* mv = AsMessageValue(msg);
  if (mv == nullptr) {
    return base::Error(
        base::Format("protoToMap: got %s, want a message", std::string(msg.TypeName()).c_str()));
  }
  return Converter(t).Convert(*mv);
}

sl::Value NewMessageValue(sl::Thread& t, std::shared_ptr<const pb::Message> m) {
  if (m == nullptr) return sl::Value();
  return t.heap().New<MessageValue>(std::move(m));
}

const std::shared_ptr<const pb::Message>* AsMessage(sl::Value v) {
  const MessageValue* mv = AsMessageValue(v);
  return mv == nullptr ? nullptr : &mv->message();
}

}  // namespace fenra::runtime::internal
