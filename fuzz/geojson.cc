// GeoJSON through geo.parseGeoJSON in a program, with the parsed geometry
// printed, measured and tested, on the input as a string payload.
#include "api/api.h"
#include "fuzz/fuzz.h"
#include "runtime/runtime.h"

namespace {

// The runtime is built on the first call and kept in a function-local static, so later inputs pay
// only for Exec; the static shared_ptr keeps the returned reference valid.
const fenra::runtime::Runtime& Parser() {
  static const std::shared_ptr<const fenra::runtime::Runtime> rt = [] {
    auto r = fenra::runtime::New(R"(
def use(g):
    t = type(g)
    if t == "Point":
        return [g.x, g.y, g.distance([0, 0]), g.distanceGeodesic(geo.Point(1, 1))]
    if t == "Line":
        return [g.length(), g.lengthGeodesic()]
    if t in ("Polygon", "MultiPolygon"):
        return [len(g), geo.within(geo.Point(0.5, 0.5), g)]
    return None

def handler(payload, **kw):
    g = geo.parseGeoJSON(payload)
    out = [str(g)]
    if type(g) == "dict":
        if g["type"] == "Feature":
            out.append(use(g["geometry"]))
        else:
            for f in g["features"]:
                out.append(use(f["geometry"]))
    else:
        out.append(use(g))
    return str(out)
)",
                                 "f.ns");
    // The program text is fixed, so a failure here is a broken harness, not a bad input; the trap
    // comes before r is dereferenced.
    fenra::fuzz::Check(r.ok());
    return *r;
  }();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenra;
  runtime::ExecRequest req;
  req.EntityID = "e";
  req.Payload = api::Any::String(std::string(fuzz::Text(data, size)));
  // Limits go on each request because New was given none: 256 << 20 is 256 MiB.
  req.Limits.MaxMemory = size_t{256} << 20;
  req.Limits.MaxSteps = 1000000;
  auto resp = Parser().Exec(req);
  // The handler returns str(out), so a successful Value is a string; an error is only reported.
  fuzz::Report("exec", resp.ok() ? (*resp)->Value.string_value() : resp.error().message());
  return 0;
}
