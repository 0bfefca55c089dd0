// A JSON payload decoded straight into script values on the execution's
// heap: the same values that decoding it into host values and converting
// those with recursiveToValue gives, without building the host values.
#include <array>

#include "runtime/internal/internal.h"

namespace fenra::runtime::internal {

namespace sl = fenra::starlark;

namespace {

// Builds script values from the reader's events with an explicit stack, so
// deep documents cost no native stack. A container is inserted into its
// parent when it ends, as the conversion of a finished host value would.
class ValueSink final : public api::JsonSink {
 public:
  explicit ValueSink(sl::Thread& t) : t_(t) {}

  bool Null() override { return Put(sl::Value()); }
  bool Bool(bool b) override { return Put(sl::Value::Bool(b)); }
  bool Int(int64_t i) override { return Put(sl::Value::Int(i)); }
  bool Uint(uint64_t u) override { return Put(sl::IntFromUint64(t_.heap(), u)); }
  bool Float(double d) override { return Put(sl::Value::Float(d)); }
  bool String(std::string_view s) override { return Put(sl::MakeString(t_, s)); }
  bool StartObject() override {
    Push(Frame{t_.heap().New<sl::Dict>(), nullptr, sl::Value()});
    return true;
  }
  bool Key(std::string_view k) override {
    Top().key = KeyString(k);
    return true;
  }
  bool EndObject() override { return Pop(sl::Value(Top().dict)); }
  bool StartArray() override {
    Push(Frame{nullptr, t_.heap().New<sl::List>(), sl::Value()});
    return true;
  }
  bool EndArray() override { return Pop(sl::Value(Top().list)); }

  sl::Value result;

 private:
  struct Frame {
    sl::Dict* dict;  // the object being read, or null for an array
    sl::List* list;  // the array being read, or null for an object
    sl::Value key;   // the object's key whose value comes next
  };

  bool Put(sl::Value v) {
    if (depth_ == 0) {
      result = v;
      return true;
    }
    Frame& f = Top();
    if (f.list != nullptr) {
      f.list->items().push_back(v);
      return true;
    }
    if (base::Status s = f.dict->Set(t_, f.key, v); !s.ok()) {
      error = s.error();
      return false;
    }
    return true;
  }
  // The keys of a payload repeat (a list of records has the same keys in
  // every record), so the string of a recent short key is used again: one
  // allocation, and one hash, which the string keeps. Strings are immutable,
  // so dicts sharing one key string cannot tell.
  sl::Value KeyString(std::string_view k) {
    if (k.empty() || k.size() > 32) return sl::MakeString(t_, k);
    size_t h = k.size() * 31 + static_cast<unsigned char>(k[0]) * 7 +
               static_cast<unsigned char>(k[k.size() / 2]) * 3 +
               static_cast<unsigned char>(k.back());
    sl::String*& slot = keys_[h % keys_.size()];
    if (slot != nullptr && slot->view() == k) return slot;
    sl::Value v = sl::MakeString(t_, k);
    if (sl::String* s = v.as<sl::String>()) slot = s;
    return v;
  }

  // The open containers: the first few inline, deeper ones (rare) in a vector.
  void Push(Frame f) {
    if (depth_ < kInline) {
      inline_[depth_] = f;
    } else {
      more_.push_back(f);
    }
    ++depth_;
  }
  Frame& Top() { return depth_ <= kInline ? inline_[depth_ - 1] : more_.back(); }
  bool Pop(sl::Value v) {
    if (depth_ > kInline) more_.pop_back();
    --depth_;
    return Put(v);
  }

  sl::Thread& t_;
  static constexpr size_t kInline = 16;
  Frame inline_[kInline];
  std::vector<Frame> more_;
  size_t depth_ = 0;
  std::array<sl::String*, 64> keys_{};
};

}  // namespace

base::Result<sl::Value> jsonToValue(sl::Thread& t, std::string_view text) {
  ValueSink sink(t);
  if (base::Status s = api::ReadJson(text, sink); !s.ok()) return s.error();
  return sink.result;
}

}  // namespace fenra::runtime::internal
