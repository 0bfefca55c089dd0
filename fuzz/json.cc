// The JSON readers: api::FromJson, whose result must write back as JSON that
// reads again to the same text, and the json module's decode/encode through a
// program run on the input as a string payload: whatever decode reads,
// encoded, reads and encodes again to the same text.
#include <string>

#include "api/api.h"
#include "fuzz/fuzz.h"
#include "runtime/runtime.h"

namespace {

const fenra::runtime::Runtime& Decoder() {
  static const std::shared_ptr<const fenra::runtime::Runtime> rt = [] {
    auto r = fenra::runtime::New(R"(
def handler(payload, **kw):
    # Encoding normalises (invalid UTF-8 becomes the escape \ufffd), and the
    # decoded text encodes in its final form, so compare from there.
    v = json.decode(json.encode(json.decode(payload, None)))
    s = json.encode(v)
    w = json.decode(s)
    if w != v or json.encode(w) != s:
        # No JSON text starts with "mismatch", so the harness can tell.
        return "mismatch: %r then %r" % (v, w)
    return json.indent(s)
)",
                                 "f.ns");
    fenra::fuzz::Check(r.ok());
    return *r;
  }();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenra;
  std::string_view text = fuzz::Text(data, size);
  if (auto v = api::FromJson(text); v.ok()) {
    auto once = api::ToJson(*v);
    if (once.ok()) {
      auto back = api::FromJson(*once);
      fuzz::Check(back.ok());
      auto twice = api::ToJson(*back);
      fuzz::Check(twice.ok() && *twice == *once);
    }
  }
  runtime::ExecRequest req;
  req.EntityID = "e";
  req.Payload = api::Any::String(std::string(text));
  req.Limits.MaxMemory = size_t{256} << 20;
  auto resp = Decoder().Exec(req);
  fuzz::Report("exec", resp.ok() ? (*resp)->Value.string_value() : resp.error().message());
  // Texts that do not decode, or do not encode (NaN, infinities), fail; the
  // round trip must never give another value.
  if (resp.ok()) fuzz::Check((*resp)->Value.string_value().rfind("mismatch", 0) != 0);
  return 0;
}
