// The `base64` module: RFC 4648 base64 in the standard and URL-safe
// alphabets, padded or raw.
#include <cstdint>
#include <string>

#include "modules/internal/builders.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;

// One of the four encodings a script may name.
struct Encoding {
  std::string_view name;
  // Must hold 64 distinct digits in sextet order: Encode indexes it by value, and Decode inverts
  // it.
  const char* alphabet;
  // When set, Encode fills the last group with "=" and Decode insists on that filling; when clear,
  // Decode rejects any "=".
  bool padded;
};

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The standard entry has to stay first, because FindEncoding falls back to index 0.
constexpr Encoding kEncodings[] = {
    {"standard", kStdAlphabet, true},
    {"standard_raw", kStdAlphabet, false},
    {"url", kURLAlphabet, true},
    {"url_raw", kURLAlphabet, false},
};

// None selects the default; any other name must equal an entry exactly, case included. The result
// points into the static table, so callers never own it.
sl::Result<const Encoding*> FindEncoding(const char* fn, sl::Value name) {
  if (name.is_none()) return &kEncodings[0];
  if (!name.is_string()) {
    return sl::Error(base::Format("%s: for parameter encoding: got %s, want string", fn,
                                  std::string(name.TypeName()).c_str()));
  }
  for (const Encoding& e : kEncodings) {
    if (e.name == sl::StrView(name)) return &e;
  }
  return sl::Error("unsupported encoding format: " + std::string(sl::StrView(name)));
}

// The argument `data` as bytes: a string or a bytes value.
sl::Result<std::string_view> DataBytes(const char* fn, sl::Value data) {
  // The view borrows the bytes, so it may be used only while the value is alive.
  if (data.is_string()) return sl::StrView(data);
  if (const auto* b = data.as<sl::Bytes>()) return b->view();
  return sl::Error(base::Format("%s: for parameter data: got %s, want string or bytes", fn,
                                std::string(data.TypeName()).c_str()));
}

std::string Encode(const Encoding& e, std::string_view in) {
  std::string out;
  // Every started group of three bytes takes four digits: 4 input bytes reserve (4 + 2) / 3 * 4 =
  // 8. Raw output can end up shorter.
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes make 24 bits, cut into sextets from the top: "Man" (77, 97, 110) gives 19, 22,
    // 5, 46, which the standard alphabet spells "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += e.alphabet[v >> 18];
    out += e.alphabet[(v >> 12) & 63];
    out += e.alphabet[(v >> 6) & 63];
    out += e.alphabet[v & 63];
  }
  // One leftover byte yields two digits and two yield three, with zeros for the missing low bits.
  // "M" gives 19 and 16, so "TQ==" when padded and "TQ" when raw.
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += e.alphabet[v >> 18];
    out += e.alphabet[(v >> 12) & 63];
    if (rest == 2) out += e.alphabet[(v >> 6) & 63];
    if (e.padded) out.append(3 - rest, '=');
  }
  return out;
}

// The offset counts skipped line breaks too; input that stops too early is reported at its full
// length.
sl::Error Corrupt(size_t offset) {
  return sl::Error(base::Format("base64.decode: illegal base64 data at input byte %zu", offset));
}

// Decodes `in`, skipping line breaks. A padded encoding needs whole groups
// of four, with "=" only to fill the last one; a raw encoding allows no "=".
sl::Result<std::string> Decode(const Encoding& e, std::string_view in) {
  // The inverse of the alphabet, with -1 for bytes that are not digits. Having 256 entries lets
  // any unsigned input byte index it directly.
  int8_t value[256];
  for (int8_t& v : value) v = -1;
  for (int i = 0; i < 64; ++i)
    value[static_cast<unsigned char>(e.alphabet[i])] = static_cast<int8_t>(i);

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current group
  int pads = 0;  // "=" seen after the last group's sextets
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a group of two or three sextets, nothing else.
      if (!e.padded || have < 2 || have + pads >= 4) return Corrupt(i);
      // After two sextets pads can reach 2; a further "=" then finds 2 + 2 = 4 above and fails.
      ++pads;
      continue;
    }
    // Once padding has begun, only more padding or line breaks may follow.
    if (pads > 0 || value[c] < 0) return Corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(value[c]);
    if (++have == 4) {
      // acc restarts at zero for each group, so it holds just 24 bits here and the top byte needs
      // no mask.
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // A lone sextet carries 6 bits, too few for a byte.
  if (have == 1) return Corrupt(in.size());
  // Partial padding fails as well: "TQ=" counts 2 + 1 = 3.
  if (e.padded && have + pads != 4) return Corrupt(in.size());
  if (have == 2) {
    // Two sextets are 12 bits, of which the low 4 are dropped: "TQ" accumulates 1232, and 1232 >>
    // 4 is 77, "M".
    out += static_cast<char>(acc >> 4);
  } else {
    // Three sextets are 18 bits: two bytes, then 2 bits that are dropped.
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xff);
  }
  return out;
}

sl::Result<sl::Value> EncodeFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  sl::Value data, encoding;
  if (sl::Status s =
          sl::UnpackArgs("base64.encode", args, {{"data", &data}, {"encoding?", &encoding}});
      !s.ok())
    return s.error();
  // An omitted encoding is still None here, which means the standard one.
  sl::Result<const Encoding*> e = FindEncoding("base64.encode", encoding);
  if (!e.ok()) return e.error();
  sl::Result<std::string_view> in = DataBytes("base64.encode", data);
  if (!in.ok()) return in.error();
  return sl::MakeString(t, Encode(**e, *in));
}

sl::Result<sl::Value> DecodeFn(sl::Thread& t, const sl::Builtin&, sl::Args args) {
  sl::Value data, encoding;
  if (sl::Status s =
          sl::UnpackArgs("base64.decode", args, {{"data", &data}, {"encoding?", &encoding}});
      !s.ok())
    return s.error();
  sl::Result<const Encoding*> e = FindEncoding("base64.decode", encoding);
  if (!e.ok()) return e.error();
  sl::Result<std::string_view> in = DataBytes("base64.decode", data);
  if (!in.ok()) return in.error();
  sl::Result<std::string> out = Decode(**e, *in);
  if (!out.ok()) return out.error();
  return sl::MakeString(t, *out);
}

}  // namespace

sl::Value Base64Module() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("base64");
  m->SetMember("encode", sl::NewBuiltin(h, "base64.encode", EncodeFn));
  m->SetMember("decode", sl::NewBuiltin(h, "base64.decode", DecodeFn));
  // Freezing comes last, after both members have been set.
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
