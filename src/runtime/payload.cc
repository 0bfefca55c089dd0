// A JSON payload decoded straight into script values on the execution's
// heap: the same values that decoding it into host values and converting
// those with recursiveToValue gives, without building the host values.
//
// Two readers share the value rules. The fast one (simdjson's On-Demand
// front end, walking the document recursively into script values) takes the
// payloads that are plainly valid JSON; anything it does not take as it
// stands (invalid UTF-8 to repair, lone surrogate escapes, deep nesting,
// numbers out of range, any syntax error) is read again from the start by
// the reference reader (api::ReadJson), whose values and messages are the
// definition. What the fast reader built before giving up is garbage on the
// heap, which the collector takes.
#include <simdjson.h>

#include <array>
#include <cstring>
#include <memory>

#include "runtime/internal/internal.h"

namespace fenra::runtime::internal {

namespace sl = fenra::starlark;
namespace od = simdjson::ondemand;

namespace {

// The script values both readers make.
class Maker {
 public:
  explicit Maker(sl::Thread& t) : t_(t) {}

  sl::Thread& thread() { return t_; }

  static sl::Value Float(double d) { return sl::Value::Float(d); }
  sl::Value Int(int64_t i) { return sl::Value::Int(i); }
  sl::Value Uint(uint64_t u) { return sl::IntFromUint64(t_.heap(), u); }
  sl::Value String(std::string_view s) { return sl::MakeString(t_, s); }
  sl::Dict* NewDict() { return t_.heap().New<sl::Dict>(); }
  sl::List* NewList() { return t_.heap().New<sl::List>(t_.heap()); }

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

 private:
  sl::Thread& t_;
  std::array<sl::String*, 64> keys_{};
};

// The reference reader's events as script values, with an explicit stack, so
// deep documents cost no native stack. A container is inserted into its
// parent when it ends, as the conversion of a finished host value would.
class ValueSink final : public api::JsonSink {
 public:
  explicit ValueSink(sl::Thread& t) : make_(t) {}

  bool Null() override { return Put(sl::Value()); }
  bool Bool(bool b) override { return Put(sl::Value::Bool(b)); }
  bool Int(int64_t i) override { return Put(make_.Int(i)); }
  bool Uint(uint64_t u) override { return Put(make_.Uint(u)); }
  bool Float(double d) override { return Put(Maker::Float(d)); }
  bool String(std::string_view s) override { return Put(make_.String(s)); }
  bool StartObject() override {
    Push(Frame{make_.NewDict(), nullptr, sl::Value()});
    return true;
  }
  bool Key(std::string_view k) override {
    Top().key = make_.KeyString(k);
    return true;
  }
  bool EndObject() override { return Pop(sl::Value(Top().dict)); }
  bool StartArray() override {
    Push(Frame{nullptr, make_.NewList(), sl::Value()});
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
    if (base::Status s = f.dict->Set(make_.thread(), f.key, v); !s.ok()) {
      error = s.error();
      return false;
    }
    return true;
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

  Maker make_;
  static constexpr size_t kInline = 16;
  Frame inline_[kInline];
  std::vector<Frame> more_;
  size_t depth_ = 0;
};

// Fast reader ------------------------------------------------------------------

// Texts longer than this go to the reference reader: simdjson's index of a
// document takes several bytes per byte of text.
constexpr size_t kFastMaxText = 4 << 20;
// A parser or buffer that grew beyond this for one large payload is released
// after it, so that a thread does not keep it.
constexpr size_t kKeepCapacity = 256 << 10;
// Containers nested deeper than this go to the reference reader, which keeps
// its stack on the heap; the fast reader recurses on the native stack.
constexpr int kFastMaxDepth = 64;

// Whether a decoded string may hold a UTF-16 surrogate (bytes ED A0..ED BF),
// which only a lone surrogate escape can put there: the input was valid
// UTF-8, so every other byte sequence came through unchanged or from a valid
// escape. The reference reader turns such escapes into U+FFFD.
bool MayHoldSurrogate(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p))))) {
    if (++p < end && static_cast<unsigned char>(*p) >= 0xA0) return true;
  }
  return false;
}

// The per-thread state of the fast reader: its parser and the buffer that
// gives the text the padding simdjson reads past its end.
struct FastState {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t buf_size = 0;
  bool busy = false;
};

// Builds script values from an On-Demand walk. Every method returns false
// for anything it does not take exactly as the reference reader would.
class FastReader {
 public:
  explicit FastReader(sl::Thread& t) : make_(t) {}

  // Reads the whole document, which ends at text_end.
  bool Document(od::document& doc, const char* text_end, sl::Value& out) {
    od::json_type type;
    if (doc.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::object || type == od::json_type::array) {
      bool read;
      if (type == od::json_type::object) {
        od::object obj;
        read = doc.get_object().get(obj) == simdjson::SUCCESS && Object(obj, 1, out);
      } else {
        od::array arr;
        read = doc.get_array().get(arr) == simdjson::SUCCESS && Array(arr, 1, out);
      }
      // Nothing but whitespace may follow the container.
      const char* at;
      return read && doc.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
    }
    // A scalar: its token, with the whitespace after it, must end the text.
    std::string_view tok;
    if (doc.raw_json_token().get(tok) != simdjson::SUCCESS || tok.data() + tok.size() != text_end) {
      return false;
    }
    if (type == od::json_type::number) return Number(tok, out);
    return Scalar(doc, type, out);
  }

 private:
  // A string, bool or null, of a document (a scalar one) or of a value.
  template <typename V>
  bool Scalar(V& v, od::json_type type, sl::Value& out) {
    switch (type) {
      case od::json_type::string: {
        std::string_view s;
        if (v.get_string().get(s) != simdjson::SUCCESS || MayHoldSurrogate(s)) return false;
        out = make_.String(s);
        return true;
      }
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        out = sl::Value::Bool(b);
        return true;
      }
      case od::json_type::null: {
        bool null = false;
        if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
        out = sl::Value();
        return true;
      }
      default:
        return false;
    }
  }

  // depth is the nesting of the container being read, the outermost at 1.
  bool Value(od::value v, int depth, sl::Value& out) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case od::json_type::object: {
        od::object obj;
        return v.get_object().get(obj) == simdjson::SUCCESS && Object(obj, depth + 1, out);
      }
      case od::json_type::array: {
        od::array arr;
        return v.get_array().get(arr) == simdjson::SUCCESS && Array(arr, depth + 1, out);
      }
      case od::json_type::number:
        return Number(v.raw_json_token(), out);
      default:
        return Scalar(v, type, out);
    }
  }

  bool Object(od::object& obj, int depth, sl::Value& out) {
    if (depth > kFastMaxDepth) return false;
    sl::Dict* d = make_.NewDict();
    // The fields of a small object are gathered and, when their keys are
    // distinct, put into the dict at once at its final size; a larger
    // object, or one with a repeated key, is filled by inserting each field
    // in turn, which gives the same dict.
    constexpr size_t kGather = 16;
    sl::Value keys[kGather], values[kGather];
    size_t n = 0;
    bool distinct = true, gathering = true;
    for (auto item : obj) {
      od::field f;
      std::string_view k;
      if (std::move(item).get(f) != simdjson::SUCCESS ||
          f.unescaped_key().get(k) != simdjson::SUCCESS || MayHoldSurrogate(k)) {
        return false;
      }
      sl::Value key = make_.KeyString(k);
      sl::Value v;
      if (!Value(f.value(), depth, v)) return false;
      if (gathering && n < kGather) {
        keys[n] = key;
        values[n] = v;
        ++n;
        continue;
      }
      if (gathering) {
        if (!Insert(d, keys, values, n)) return false;
        gathering = false;
      }
      if (!d->Set(make_.thread(), key, v).ok()) return false;
    }
    if (gathering) {
      for (size_t i = 1; i < n && distinct; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (SameKey(keys[i], keys[j])) {
            distinct = false;
            break;
          }
        }
      }
      if (distinct ? !d->table().FillDistinct(make_.thread(), keys, values, n).ok()
                   : !Insert(d, keys, values, n)) {
        return false;
      }
    }
    out = sl::Value(d);
    return true;
  }

  bool Insert(sl::Dict* d, const sl::Value* keys, const sl::Value* values, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!d->Set(make_.thread(), keys[i], values[i]).ok()) return false;
    }
    return true;
  }

  static bool SameKey(sl::Value a, sl::Value b) {
    if (a.Identical(b)) return true;
    const sl::String* x = a.cast<sl::String>();
    const sl::String* y = b.cast<sl::String>();
    return x->hash() == y->hash() && x->view() == y->view();
  }

  bool Array(od::array& arr, int depth, sl::Value& out) {
    if (depth > kFastMaxDepth) return false;
    sl::List* l = make_.NewList();
    for (auto item : arr) {
      od::value e;
      sl::Value v;
      if (std::move(item).get(e) != simdjson::SUCCESS || !Value(e, depth, v)) return false;
      l->items().push_back(v);
    }
    out = sl::Value(l);
    return true;
  }

  // tok is the number's token with the whitespace that follows it.
  bool Number(std::string_view tok, sl::Value& out) {
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' ||
                            tok.back() == '\t')) {
      tok.remove_suffix(1);
    }
    api::JsonNumber n = api::ReadJsonNumber(tok);
    switch (n.kind) {
      case api::JsonNumber::Float: out = Maker::Float(n.f); return true;
      case api::JsonNumber::Int: out = make_.Int(n.i); return true;
      case api::JsonNumber::Uint: out = make_.Uint(n.u); return true;
      case api::JsonNumber::Overflow:
      case api::JsonNumber::Invalid:
        return false;
    }
    return false;
  }

  Maker make_;
};

thread_local FastState fast_state;

// Reads text with the fast reader into out; false when the caller must use
// the reference reader.
bool ReadFast(sl::Thread& t, std::string_view text, sl::Value& out) {
  if (text.size() > kFastMaxText) return false;
  FastState& state = fast_state;
  if (state.busy) return false;
  // Busy until the end of this reading, however it ends; the parser and the
  // buffer go if one large payload grew them.
  struct Release {
    FastState& s;
    ~Release() {
      if (s.parser.capacity() > kKeepCapacity) s.parser = od::parser();
      if (s.buf_size > kKeepCapacity) {
        s.buf.reset();
        s.buf_size = 0;
      }
      s.busy = false;
    }
  } release{state};
  state.busy = true;
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (state.buf_size < need) {
    size_t size = std::max(need, std::min(2 * state.buf_size, kFastMaxText));
    state.buf = std::make_unique<char[]>(size);
    state.buf_size = size;
  }
  std::memcpy(state.buf.get(), text.data(), text.size());
  std::memset(state.buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  bool ok = false;
  od::document doc;
  if (state.parser.iterate(state.buf.get(), text.size(), state.buf_size).get(doc) ==
      simdjson::SUCCESS) {
    FastReader reader(t);
    ok = reader.Document(doc, state.buf.get() + text.size(), out);
  }
  return ok;
}

}  // namespace

base::Result<sl::Value> jsonToValueReference(sl::Thread& t, std::string_view text) {
  ValueSink sink(t);
  if (base::Status s = api::ReadJson(text, sink); !s.ok()) return s.error();
  return sink.result;
}

std::optional<sl::Value> jsonToValueFast(sl::Thread& t, std::string_view text) {
  sl::Value v;
  if (!ReadFast(t, text, v)) return std::nullopt;
  return v;
}

size_t jsonFastReaderKept() { return fast_state.parser.capacity() + fast_state.buf_size; }

base::Result<sl::Value> jsonToValue(sl::Thread& t, std::string_view text) {
  if (sl::Value v; ReadFast(t, text, v)) return v;
  return jsonToValueReference(t, text);
}

}  // namespace fenra::runtime::internal
