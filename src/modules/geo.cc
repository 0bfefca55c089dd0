// The geo module: points, lines, polygons and multipolygons in planar
// coordinates, with geodesic lengths on the WGS84 ellipsoid and GeoJSON
// input. A point's x is its longitude and y its latitude, the order of
// GeoJSON positions ([lng, lat]).
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/distance.hpp>
#include <boost/geometry/algorithms/within.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/internal/builders.h"

namespace fenra::modules::internal {

namespace {

namespace sl = fenra::starlark;
namespace bg = boost::geometry;
using sl::Args;
using sl::Builtin;
using sl::Result;
using sl::Thread;
using sl::Value;

using BPoint = bg::model::d2::point_xy<double>;
using BPolygon = bg::model::polygon<BPoint>;

uint64_t Mix(uint64_t h, uint64_t x) {
  x += h + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t HashDouble(uint64_t h, double d) {
  if (d == 0) d = 0;  // -0.0 equals 0.0, so they must hash alike
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Mix(h, bits);
}

std::string Num(double d) { return Value::Float(d).Repr(); }

// A bound method of a geo value: a builtin whose receiver is the value.
Value Method(Thread& t, const sl::Object* recv, std::string_view name, sl::BuiltinFn fn) {
  return t.heap().New<Builtin>(name, fn, nullptr, Value(const_cast<sl::Object*>(recv)));
}

// Point ----------------------------------------------------------------------

class Point final : public sl::Object {
 public:
  static constexpr bool kFinalize = false;
  Point(double x, double y) : Object(sl::ObjKind::Other), x_(x), y_(y) {}
  double x() const { return x_; }
  double y() const { return y_; }
  BPoint b() const { return {x_, y_}; }

  std::string_view TypeName() const override { return "Point"; }
  void Repr(sl::Printer& p) const override { p.out += "Point(" + Num(x_) + ", " + Num(y_) + ")"; }
  Result<uint64_t> Hash(Thread&) const override { return HashDouble(HashDouble(1, x_), y_); }
  Result<bool> Equal(Thread&, const Object& other, int) const override {
    auto* o = dynamic_cast<const Point*>(&other);
    return o != nullptr && o->x_ == x_ && o->y_ == y_;
  }
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(),
               {"KNN", "buffer", "distance", "distanceGeodesic", "lat", "lng", "x", "y"});
  }

 private:
  double x_, y_;
};

// A number argument as a finite double.
bool ToNumber(Value v, double* out) {
  if (v.is_float()) {
    *out = v.float_value();
  } else if (v.is_int()) {
    *out = sl::IntToDouble(v);
  } else {
    return false;
  }
  return std::isfinite(*out);
}

// A point argument: a Point or a pair [x, y] of numbers.
Result<BPoint> ToPoint(std::string_view fn, std::string_view what, Value v) {
  if (auto* p = dynamic_cast<const Point*>(v.is_object() ? v.object() : nullptr)) return p->b();
  if (v.is(sl::ObjKind::List) || v.is(sl::ObjKind::Tuple)) {
    std::optional<int64_t> n = sl::Len(v);
    double x, y;
    if (n == 2) {
      std::span<const Value> items = v.is(sl::ObjKind::List)
                                         ? std::span<const Value>(v.cast<sl::List>()->items())
                                         : v.cast<sl::Tuple>()->items();
      if (ToNumber(items[0], &x) && ToNumber(items[1], &y)) return BPoint(x, y);
    }
    return sl::Error(base::Format("%.*s: %.*s: want a Point or a pair [x, y] of finite numbers",
                                  static_cast<int>(fn.size()), fn.data(),
                                  static_cast<int>(what.size()), what.data()));
  }
  return sl::Error(base::Format("%.*s: %.*s: got %.*s, want Point", static_cast<int>(fn.size()),
                                fn.data(), static_cast<int>(what.size()), what.data(),
                                static_cast<int>(v.TypeName().size()), v.TypeName().data()));
}

const Point* Recv(const Builtin& self) { return self.receiver().cast<Point>(); }

Result<Value> NotYetBuffer(Thread&, const Builtin&, Args) {
  return sl::Error("not yet implemented: buffer");
}

Result<Value> NotYetKnn(Thread&, const Builtin&, Args) {
  return sl::Error("not yet implemented: knn");
}

Result<Value> PointDistance(Thread&, const Builtin& self, Args args) {
  Value p2;
  if (auto s = sl::UnpackArgs("Point.distance", args, {{"p2", &p2}}); !s.ok()) return s.error();
  Result<BPoint> q = ToPoint("Point.distance", "p2", p2);
  if (!q.ok()) return q.error();
  return Value::Float(bg::distance(Recv(self)->b(), *q));
}

// The geodesic distance in metres between two [lng, lat] points on WGS84.
Result<double> Geodesic(std::string_view fn, BPoint a, BPoint b) {
  for (double lat : {a.y(), b.y()}) {
    if (lat < -90 || lat > 90) {
      return sl::Error(base::Format("%.*s: latitude %s out of range [-90, 90]",
                                    static_cast<int>(fn.size()), fn.data(), Num(lat).c_str()));
    }
  }
  double s12 = 0;
  GeographicLib::Geodesic::WGS84().Inverse(a.y(), a.x(), b.y(), b.x(), s12);
  return s12;
}

Result<Value> PointDistanceGeodesic(Thread&, const Builtin& self, Args args) {
  Value p2;
  if (auto s = sl::UnpackArgs("Point.distanceGeodesic", args, {{"p2", &p2}}); !s.ok())
    return s.error();
  Result<BPoint> q = ToPoint("Point.distanceGeodesic", "p2", p2);
  if (!q.ok()) return q.error();
  Result<double> d = Geodesic("Point.distanceGeodesic", Recv(self)->b(), *q);
  if (!d.ok()) return d.error();
  return Value::Float(*d);
}

Result<std::optional<Value>> Point::Attr(Thread& t, std::string_view name) const {
  if (name == "x" || name == "lng") return std::optional<Value>(Value::Float(x_));
  if (name == "y" || name == "lat") return std::optional<Value>(Value::Float(y_));
  if (name == "distance") return std::optional<Value>(Method(t, this, "distance", PointDistance));
  if (name == "distanceGeodesic") {
    return std::optional<Value>(Method(t, this, "distanceGeodesic", PointDistanceGeodesic));
  }
  if (name == "buffer") return std::optional<Value>(Method(t, this, "buffer", NotYetBuffer));
  if (name == "KNN") return std::optional<Value>(Method(t, this, "KNN", NotYetKnn));
  return std::optional<Value>();
}

// Line -----------------------------------------------------------------------

class Line final : public sl::Object {
 public:
  explicit Line(std::vector<BPoint> pts) : Object(sl::ObjKind::Other), pts_(std::move(pts)) {}
  const std::vector<BPoint>& points() const { return pts_; }

  std::string_view TypeName() const override { return "Line"; }
  void Repr(sl::Printer& p) const override {
    p.out += "Line([";
    for (size_t i = 0; i < pts_.size(); ++i) {
      if (i > 0) p.out += ", ";
      p.out += "Point(" + Num(pts_[i].x()) + ", " + Num(pts_[i].y()) + ")";
    }
    p.out += "])";
  }
  Result<uint64_t> Hash(Thread&) const override { return HashPoints(2); }
  uint64_t HashPoints(uint64_t h) const {
    for (const BPoint& q : pts_) h = HashDouble(HashDouble(h, q.x()), q.y());
    return h;
  }
  Result<bool> Equal(Thread&, const Object& other, int) const override {
    auto* o = dynamic_cast<const Line*>(&other);
    return o != nullptr && SamePoints(*o);
  }
  bool SamePoints(const Line& o) const {
    if (o.pts_.size() != pts_.size()) return false;
    for (size_t i = 0; i < pts_.size(); ++i) {
      if (o.pts_[i].x() != pts_[i].x() || o.pts_[i].y() != pts_[i].y()) return false;
    }
    return true;
  }
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(), {"buffer", "length", "lengthGeodesic"});
  }

 private:
  std::vector<BPoint> pts_;
};

Result<Value> LineLength(Thread&, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("Line.length", args, {}); !s.ok()) return s.error();
  const auto& pts = self.receiver().cast<Line>()->points();
  double sum = 0;
  for (size_t i = 1; i < pts.size(); ++i) sum += bg::distance(pts[i - 1], pts[i]);
  return Value::Float(sum);
}

Result<Value> LineLengthGeodesic(Thread&, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("Line.lengthGeodesic", args, {}); !s.ok()) return s.error();
  const auto& pts = self.receiver().cast<Line>()->points();
  double sum = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    Result<double> d = Geodesic("Line.lengthGeodesic", pts[i - 1], pts[i]);
    if (!d.ok()) return d.error();
    sum += *d;
  }
  return Value::Float(sum);
}

Result<std::optional<Value>> Line::Attr(Thread& t, std::string_view name) const {
  if (name == "length") return std::optional<Value>(Method(t, this, "length", LineLength));
  if (name == "lengthGeodesic") {
    return std::optional<Value>(Method(t, this, "lengthGeodesic", LineLengthGeodesic));
  }
  if (name == "buffer") return std::optional<Value>(Method(t, this, "buffer", NotYetBuffer));
  return std::optional<Value>();
}

// Polygon and MultiPolygon ----------------------------------------------------

// Iterates over a vector of values held by a frozen-by-nature container.
class PartsIterator final : public sl::Iterator {
 public:
  explicit PartsIterator(const std::vector<Value>* parts) : parts_(parts) {}
  bool Next(Value* out) override {
    if (i_ >= parts_->size()) return false;
    *out = (*parts_)[i_++];
    return true;
  }

 private:
  const std::vector<Value>* parts_;
  size_t i_ = 0;
};

// The shared shape of Polygon (a sequence of ring Lines) and MultiPolygon (a
// sequence of Polygons).
class Parts : public sl::Object {
 public:
  explicit Parts(std::vector<Value> parts) : Object(sl::ObjKind::Other), parts_(std::move(parts)) {}
  const std::vector<Value>& parts() const { return parts_; }

  void Repr(sl::Printer& p) const override {
    p.out += TypeName();
    p.out += "([";
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) p.out += ", ";
      p.Print(parts_[i]);
    }
    p.out += "])";
  }
  Result<uint64_t> Hash(Thread& t) const override {
    uint64_t h = TypeName().size();
    for (Value v : parts_) {
      Result<uint64_t> ph = sl::Hash(t, v);
      if (!ph.ok()) return ph;
      h = Mix(h, *ph);
    }
    return h;
  }
  Result<bool> Equal(Thread& t, const Object& other, int) const override {
    auto* o = dynamic_cast<const Parts*>(&other);
    if (o == nullptr || o->TypeName() != TypeName() || o->parts_.size() != parts_.size()) {
      return false;
    }
    for (size_t i = 0; i < parts_.size(); ++i) {
      Result<bool> eq = sl::Equal(t, parts_[i], o->parts_[i]);
      if (!eq.ok() || !*eq) return eq;
    }
    return true;
  }
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(parts_.size()); }
  Result<Value> Index(Thread&, int64_t i) const override { return parts_[i]; }
  std::unique_ptr<sl::Iterator> Iterate(Thread&) override {
    return std::make_unique<PartsIterator>(&parts_);
  }
  void Freeze() override {
    if (frozen_) return;
    frozen_ = true;
    for (Value v : parts_) sl::Freeze(v);
  }

 private:
  std::vector<Value> parts_;
};

class Polygon final : public Parts {
 public:
  Polygon(std::vector<Value> rings, BPolygon shape) : Parts(std::move(rings)), shape_(shape) {}
  const BPolygon& shape() const { return shape_; }
  std::string_view TypeName() const override { return "Polygon"; }

 private:
  BPolygon shape_;  // oriented and closed as Boost.Geometry expects
};

class MultiPolygon final : public Parts {
 public:
  explicit MultiPolygon(std::vector<Value> polygons) : Parts(std::move(polygons)) {}
  std::string_view TypeName() const override { return "MultiPolygon"; }
};

// Builders shared by the constructors and GeoJSON --------------------------------

// A ring closed if it is not already; at least three distinct corners.
Result<std::vector<BPoint>> Ring(std::vector<BPoint> pts, const std::string& where) {
  std::vector<std::pair<double, double>> distinct;
  for (const BPoint& q : pts) distinct.emplace_back(q.x(), q.y());
  std::sort(distinct.begin(), distinct.end());
  if (std::unique(distinct.begin(), distinct.end()) - distinct.begin() < 3) {
    return sl::Error(where + ": a ring needs at least 3 distinct points");
  }
  bool closed = pts.front().x() == pts.back().x() && pts.front().y() == pts.back().y();
  if (!closed) pts.push_back(pts.front());
  return pts;
}

Result<Value> NewLine(Thread& t, std::vector<BPoint> pts) {
  if (auto s = t.heap().Charge(pts.size() * sizeof(BPoint)); !s.ok()) return s.error();
  return Value(t.heap().New<Line>(std::move(pts)));
}

// A polygon from rings already validated by Ring.
Result<Value> NewPolygon(Thread& t, std::vector<std::vector<BPoint>> rings) {
  BPolygon shape;
  size_t n = 0;
  for (size_t i = 0; i < rings.size(); ++i) {
    n += rings[i].size();
    if (i == 0) {
      shape.outer().assign(rings[i].begin(), rings[i].end());
    } else {
      shape.inners().emplace_back(rings[i].begin(), rings[i].end());
    }
  }
  bg::correct(shape);
  if (auto s = t.heap().Charge(n * sizeof(BPoint)); !s.ok()) return s.error();
  std::vector<Value> lines;
  for (auto& r : rings) {
    Result<Value> line = NewLine(t, std::move(r));
    if (!line.ok()) return line;
    lines.push_back(*line);
  }
  return Value(t.heap().New<Polygon>(std::move(lines), std::move(shape)));
}

// The elements of an iterable argument.
Result<std::vector<Value>> Elements(Thread& t, const std::string& where, Value v) {
  if (v.is_string()) return sl::Error(where + ": got string, want a list");
  Result<std::unique_ptr<sl::Iterator>> it = sl::Iterate(t, v);
  if (!it.ok()) {
    return sl::Error(where + ": got " + std::string(v.TypeName()) + ", want a list");
  }
  std::vector<Value> out;
  Value x;
  while ((*it)->Next(&x)) out.push_back(x);
  (*it)->Done();
  return out;
}

Result<std::vector<BPoint>> PointsArg(Thread& t, std::string_view fn, const std::string& where,
                                      Value v) {
  if (auto* line = dynamic_cast<const Line*>(v.is_object() ? v.object() : nullptr)) {
    return line->points();
  }
  Result<std::vector<Value>> items = Elements(t, std::string(fn) + ": " + where, v);
  if (!items.ok()) return items.error();
  std::vector<BPoint> pts;
  pts.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    Result<BPoint> p = ToPoint(fn, where + "[" + std::to_string(i) + "]", (*items)[i]);
    if (!p.ok()) return p.error();
    pts.push_back(*p);
  }
  return pts;
}

Result<Value> PolygonFromArg(Thread& t, std::string_view fn, const std::string& where, Value v) {
  Result<std::vector<Value>> items = Elements(t, std::string(fn) + ": " + where, v);
  if (!items.ok()) return items.error();
  if (items->empty()) return sl::Error(std::string(fn) + ": " + where + ": a polygon needs a ring");
  std::vector<std::vector<BPoint>> rings;
  for (size_t i = 0; i < items->size(); ++i) {
    std::string w = where + "[" + std::to_string(i) + "]";
    Result<std::vector<BPoint>> pts = PointsArg(t, fn, w, (*items)[i]);
    if (!pts.ok()) return pts.error();
    Result<std::vector<BPoint>> ring = Ring(std::move(*pts), std::string(fn) + ": " + w);
    if (!ring.ok()) return ring.error();
    rings.push_back(std::move(*ring));
  }
  return NewPolygon(t, std::move(rings));
}

// Module members ---------------------------------------------------------------

Result<Value> PointFn(Thread& t, const Builtin&, Args args) {
  double x = 0, y = 0;
  if (auto s = sl::UnpackArgs("geo.Point", args, {{"x", &x}, {"y", &y}}); !s.ok()) {
    return s.error();
  }
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return sl::Error("geo.Point: coordinates must be finite numbers");
  }
  return Value(t.heap().New<Point>(x, y));
}

Result<Value> LineFn(Thread& t, const Builtin&, Args args) {
  Value points;
  if (auto s = sl::UnpackArgs("geo.Line", args, {{"points", &points}}); !s.ok()) {
    return s.error();
  }
  Result<std::vector<BPoint>> pts = PointsArg(t, "geo.Line", "points", points);
  if (!pts.ok()) return pts.error();
  if (pts->size() < 2) {
    return sl::Error(
        base::Format("geo.Line: a line needs at least 2 points, got %zu", pts->size()));
  }
  return NewLine(t, std::move(*pts));
}

Result<Value> PolygonFn(Thread& t, const Builtin&, Args args) {
  Value rings;
  if (auto s = sl::UnpackArgs("geo.Polygon", args, {{"rings", &rings}}); !s.ok()) {
    return s.error();
  }
  return PolygonFromArg(t, "geo.Polygon", "rings", rings);
}

Result<Value> MultiPolygonFn(Thread& t, const Builtin&, Args args) {
  Value polygons;
  if (auto s = sl::UnpackArgs("geo.MultiPolygon", args, {{"polygons", &polygons}}); !s.ok()) {
    return s.error();
  }
  Result<std::vector<Value>> items = Elements(t, "geo.MultiPolygon: polygons", polygons);
  if (!items.ok()) return items.error();
  std::vector<Value> parts;
  for (size_t i = 0; i < items->size(); ++i) {
    Value v = (*items)[i];
    if (dynamic_cast<const Polygon*>(v.is_object() ? v.object() : nullptr) != nullptr) {
      parts.push_back(v);
      continue;
    }
    Result<Value> p =
        PolygonFromArg(t, "geo.MultiPolygon", "polygons[" + std::to_string(i) + "]", v);
    if (!p.ok()) return p;
    parts.push_back(*p);
  }
  return Value(t.heap().New<MultiPolygon>(std::move(parts)));
}

Result<Value> WithinFn(Thread&, const Builtin&, Args args) {
  Value point, area;
  if (auto s = sl::UnpackArgs("geo.within", args, {{"point", &point}, {"polygon", &area}});
      !s.ok()) {
    return s.error();
  }
  Result<BPoint> p = ToPoint("geo.within", "point", point);
  if (!p.ok()) return p.error();
  const sl::Object* o = area.is_object() ? area.object() : nullptr;
  if (auto* poly = dynamic_cast<const Polygon*>(o))
    return Value::Bool(bg::within(*p, poly->shape()));
  if (auto* multi = dynamic_cast<const MultiPolygon*>(o)) {
    for (Value v : multi->parts()) {
      if (bg::within(*p, v.cast<Polygon>()->shape())) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  return sl::Error(
      base::Format("geo.within: for parameter polygon: got %.*s, want Polygon or "
                   "MultiPolygon",
                   static_cast<int>(area.TypeName().size()), area.TypeName().data()));
}

Result<Value> IntersectsFn(Thread&, const Builtin&, Args) {
  return sl::Error("not finished: intersects");
}

// GeoJSON ------------------------------------------------------------------------

namespace rj = rapidjson;

// Converts a parsed GeoJSON document into geo values, plain dicts and lists,
// naming the place of any fault by its path in the document.
class GeoJsonReader {
 public:
  explicit GeoJsonReader(Thread& t) : t_(t) {}

  Result<Value> Object(const rj::Value& v, const std::string& path) {
    if (!v.IsObject()) return Fail(path, "want a GeoJSON object");
    Result<std::string> type = Type(v, path);
    if (!type.ok()) return type.error();
    if (*type == "Feature") return Feature(v, path);
    if (*type == "FeatureCollection") {
      const rj::Value* features = Member(v, "features");
      if (features == nullptr || !features->IsArray()) {
        return Fail(path, "a FeatureCollection needs an array \"features\"");
      }
      auto* list = t_.heap().New<sl::List>();
      for (rj::SizeType i = 0; i < features->Size(); ++i) {
        std::string p = Join(path, "features[" + std::to_string(i) + "]");
        if (!(*features)[i].IsObject()) return Fail(p, "want a Feature object");
        Result<std::string> ft = Type((*features)[i], p);
        if (!ft.ok()) return ft.error();
        if (*ft != "Feature") return Fail(p, "want a Feature, got " + *ft);
        Result<Value> f = Feature((*features)[i], p);
        if (!f.ok()) return f;
        if (auto s = list->Append(t_, *f); !s.ok()) return s.error();
      }
      return Dict({{"type", sl::MakeString(t_, "FeatureCollection")}, {"features", list}});
    }
    return Geometry(v, path, *type);
  }

 private:
  static std::string Join(const std::string& path, const std::string& step) {
    return path.empty() ? step : path + "." + step;
  }
  static sl::Error Fail(const std::string& path, const std::string& msg) {
    return sl::Error("geo.parseGeoJSON: " + (path.empty() ? msg : path + ": " + msg));
  }
  static const rj::Value* Member(const rj::Value& obj, const char* name) {
    auto it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
  }
  Result<std::string> Type(const rj::Value& obj, const std::string& path) {
    const rj::Value* type = Member(obj, "type");
    if (type == nullptr || !type->IsString()) return Fail(path, "want a string member \"type\"");
    return std::string(type->GetString(), type->GetStringLength());
  }

  Result<Value> Dict(std::initializer_list<std::pair<const char*, Value>> entries) {
    auto* d = t_.heap().New<sl::Dict>();
    for (const auto& [k, v] : entries) {
      if (auto s = d->Set(t_, sl::MakeString(t_, k), v); !s.ok()) return s.error();
    }
    return Value(d);
  }

  Result<Value> Feature(const rj::Value& v, const std::string& path) {
    const rj::Value* geometry = Member(v, "geometry");
    if (geometry == nullptr) return Fail(path, "a Feature needs a member \"geometry\"");
    Value geom;
    if (!geometry->IsNull()) {
      std::string p = Join(path, "geometry");
      if (!geometry->IsObject()) return Fail(p, "want a geometry object or null");
      Result<std::string> type = Type(*geometry, p);
      if (!type.ok()) return type.error();
      Result<Value> g = Geometry(*geometry, p, *type);
      if (!g.ok()) return g;
      geom = *g;
    }
    Value props;
    if (const rj::Value* p = Member(v, "properties"); p != nullptr && !p->IsNull()) {
      if (!p->IsObject()) return Fail(Join(path, "properties"), "want an object or null");
      Result<Value> conv = Plain(*p);
      if (!conv.ok()) return conv;
      props = *conv;
    }
    Result<Value> d =
        Dict({{"type", sl::MakeString(t_, "Feature")}, {"geometry", geom}, {"properties", props}});
    if (!d.ok()) return d;
    if (const rj::Value* id = Member(v, "id")) {
      if (!id->IsString() && !id->IsNumber()) {
        return Fail(Join(path, "id"), "want a string or a number");
      }
      Result<Value> idv = Plain(*id);
      if (!idv.ok()) return idv;
      if (auto s = d->cast<sl::Dict>()->Set(t_, sl::MakeString(t_, "id"), *idv); !s.ok()) {
        return s.error();
      }
    }
    return d;
  }

  Result<Value> Geometry(const rj::Value& v, const std::string& path, const std::string& type) {
    const bool known =
        type == "Point" || type == "LineString" || type == "Polygon" || type == "MultiPolygon";
    if (!known) {
      if (type == "MultiPoint" || type == "MultiLineString" || type == "GeometryCollection") {
        return Fail(path, "unsupported geometry type " + type);
      }
      return Fail(path, "unknown GeoJSON type \"" + type + "\"");
    }
    const rj::Value* coords = Member(v, "coordinates");
    std::string cpath = Join(path, "coordinates");
    if (coords == nullptr) return Fail(path, "a " + type + " needs a member \"coordinates\"");
    if (type == "Point") {
      Result<BPoint> p = Position(*coords, cpath);
      if (!p.ok()) return p.error();
      return Value(t_.heap().New<Point>(p->x(), p->y()));
    }
    if (type == "LineString") {
      Result<std::vector<BPoint>> pts = Positions(*coords, cpath);
      if (!pts.ok()) return pts.error();
      if (pts->size() < 2) return Fail(cpath, "a LineString needs at least 2 positions");
      return NewLine(t_, std::move(*pts));
    }
    if (type == "Polygon") return PolygonCoords(*coords, cpath);
    if (!coords->IsArray()) return Fail(cpath, "want an array of polygons");
    std::vector<Value> polys;
    for (rj::SizeType i = 0; i < coords->Size(); ++i) {
      Result<Value> p = PolygonCoords((*coords)[i], cpath + "[" + std::to_string(i) + "]");
      if (!p.ok()) return p;
      polys.push_back(*p);
    }
    return Value(t_.heap().New<MultiPolygon>(std::move(polys)));
  }

  Result<BPoint> Position(const rj::Value& v, const std::string& path) {
    if (!v.IsArray() || v.Size() < 2 || !v[0].IsNumber() || !v[1].IsNumber()) {
      return Fail(path, "want a position [x, y]");
    }
    return BPoint(v[0].GetDouble(), v[1].GetDouble());
  }

  Result<std::vector<BPoint>> Positions(const rj::Value& v, const std::string& path) {
    if (!v.IsArray()) return Fail(path, "want an array of positions");
    std::vector<BPoint> pts;
    pts.reserve(v.Size());
    for (rj::SizeType i = 0; i < v.Size(); ++i) {
      Result<BPoint> p = Position(v[i], path + "[" + std::to_string(i) + "]");
      if (!p.ok()) return p.error();
      pts.push_back(*p);
    }
    return pts;
  }

  // GeoJSON rings are explicitly closed, with at least four positions.
  Result<Value> PolygonCoords(const rj::Value& v, const std::string& path) {
    if (!v.IsArray() || v.Empty()) return Fail(path, "want a non-empty array of linear rings");
    std::vector<std::vector<BPoint>> rings;
    for (rj::SizeType i = 0; i < v.Size(); ++i) {
      std::string p = path + "[" + std::to_string(i) + "]";
      Result<std::vector<BPoint>> pts = Positions(v[i], p);
      if (!pts.ok()) return pts.error();
      const auto& r = *pts;
      if (r.size() < 4 || r.front().x() != r.back().x() || r.front().y() != r.back().y()) {
        return Fail(p, "a linear ring needs at least 4 positions, the last equal to the first");
      }
      Result<std::vector<BPoint>> ring = Ring(std::move(*pts), "geo.parseGeoJSON: " + p);
      if (!ring.ok()) return ring.error();
      rings.push_back(std::move(*ring));
    }
    return NewPolygon(t_, std::move(rings));
  }

  // As deep as the json module decodes.
  static constexpr size_t kMaxNesting = 1000;

  // Any JSON value as plain Starlark values, without recursion: containers
  // are made empty, attached to their parent, then filled from a stack.
  Result<Value> Plain(const rj::Value& root) {
    struct Frame {
      const rj::Value* src;
      rj::SizeType next;
      Value dst;
    };
    std::vector<Frame> stack;
    auto convert = [&](const rj::Value& v, Value* out) -> sl::Status {
      switch (v.GetType()) {
        case rj::kNullType:
          *out = Value();
          break;
        case rj::kFalseType:
        case rj::kTrueType:
          *out = Value::Bool(v.GetBool());
          break;
        case rj::kNumberType:
          if (v.IsInt64()) {
            *out = Value::Int(v.GetInt64());
          } else if (v.IsUint64()) {
            *out = sl::IntFromUint64(t_.heap(), v.GetUint64());
          } else {
            *out = Value::Float(v.GetDouble());
          }
          break;
        case rj::kStringType:
          *out = sl::MakeString(t_, std::string_view(v.GetString(), v.GetStringLength()));
          break;
        case rj::kArrayType:
        case rj::kObjectType:
          if (stack.size() >= kMaxNesting) {
            return sl::Error(base::Format(
                "geo.parseGeoJSON: properties nested deeper than %zu levels", kMaxNesting));
          }
          if (v.IsArray()) {
            *out = t_.heap().New<sl::List>();
          } else {
            *out = t_.heap().New<sl::Dict>();
          }
          stack.push_back({&v, 0, *out});
          break;
      }
      return {};
    };
    Value result;
    if (auto s = convert(root, &result); !s.ok()) return s.error();
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == (f.src->IsArray() ? f.src->Size() : f.src->MemberCount())) {
        stack.pop_back();
        continue;
      }
      rj::SizeType i = f.next++;
      Value dst = f.dst;
      Value elem;
      if (f.src->IsArray()) {
        const rj::Value& src = (*f.src)[i];
        if (auto s = convert(src, &elem); !s.ok()) return s.error();  // may grow the stack
        if (auto s = dst.cast<sl::List>()->Append(t_, elem); !s.ok()) return s.error();
      } else {
        const auto& m = f.src->MemberBegin()[i];
        Value key =
            sl::MakeString(t_, std::string_view(m.name.GetString(), m.name.GetStringLength()));
        if (auto s = convert(m.value, &elem); !s.ok()) return s.error();
        if (auto s = dst.cast<sl::Dict>()->Set(t_, key, elem); !s.ok()) return s.error();
      }
    }
    return result;
  }

  Thread& t_;
};

// Whether a number text beyond double's range lies above it rather than
// below: the power of ten of its leading significant digit decides.
bool AboveDoubleRange(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t e = std::min(s.find_first_of("eE"), s.size());
  int64_t exp10 = 0;
  if (e < s.size()) {
    std::string_view ex = s.substr(e + 1);
    bool neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) exp10 = std::min<int64_t>(exp10 * 10 + (c - '0'), int64_t{1} << 40);
    if (neg) exp10 = -exp10;
  }
  std::string_view mant = s.substr(0, e);
  size_t point = std::min(mant.find('.'), mant.size());
  size_t first = std::min(mant.find_first_of("123456789"), mant.size());
  int64_t lead = first < point ? static_cast<int64_t>(point - first) - 1
                               : -static_cast<int64_t>(first - point);
  return lead + exp10 > 0;
}

// Builds a document from the reader's events, reading each number from its
// text: integers that fit 64 bits stay integers, the others become the
// nearest double (a magnitude below the range gives zero, one above it an
// error). RapidJSON's own full-precision conversion goes through undefined
// behaviour for a zero with a large exponent (0e-40).
class DocumentBuilder {
 public:
  explicit DocumentBuilder(rj::Document& doc) : doc_(doc) {}
  bool too_big() const { return too_big_; }

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rj::SizeType n, bool) {
    const char* end = s + n;
    if (std::string_view(s, n).find_first_of(".eE") == std::string_view::npos) {
      int64_t i;
      if (auto r = std::from_chars(s, end, i); r.ec == std::errc() && r.ptr == end) {
        return doc_.Int64(i);
      }
      uint64_t u;
      if (auto r = std::from_chars(s, end, u); r.ec == std::errc() && r.ptr == end) {
        return doc_.Uint64(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (AboveDoubleRange(std::string_view(s, n))) {
        too_big_ = true;
        return false;
      }
      d = s[0] == '-' ? -0.0 : 0.0;
    }
    return doc_.Double(d);
  }
  bool String(const char* s, rj::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* s, rj::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool EndObject(rj::SizeType n) { return doc_.EndObject(n); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rj::SizeType n) { return doc_.EndArray(n); }

 private:
  rj::Document& doc_;
  bool too_big_ = false;
};

Result<Value> ParseGeoJsonFn(Thread& t, const Builtin&, Args args) {
  std::string_view data;
  if (auto s = sl::UnpackArgs("geo.parseGeoJSON", args, {{"data", &data}}); !s.ok()) {
    return s.error();
  }
  rj::Document doc;
  DocumentBuilder builder(doc);
  rj::MemoryStream ms(data.data(), data.size());
  rj::EncodedInputStream<rj::UTF8<>, rj::MemoryStream> in(ms);
  rj::Reader reader;
  rj::ParseResult parsed;
  auto generate = [&](rj::Document&) {
    // Iterative parsing keeps deep nesting off the stack.
    parsed = reader.Parse<rj::kParseIterativeFlag | rj::kParseValidateEncodingFlag |
                          rj::kParseNumbersAsStringsFlag>(in, builder);
    return !parsed.IsError();
  };
  doc.Populate(generate);
  if (parsed.IsError()) {
    rj::ParseErrorCode code = parsed.Code();
    if (code == rj::kParseErrorTermination && builder.too_big()) code = rj::kParseErrorNumberTooBig;
    return sl::Error(base::Format("geo.parseGeoJSON: invalid JSON at offset %zu: %s",
                                  parsed.Offset(), rj::GetParseError_En(code)));
  }
  return GeoJsonReader(t).Object(doc, "");
}

}  // namespace

Value GeoModule() {
  sl::Heap& h = sl::ImmortalHeap();
  auto* m = h.New<sl::Module>("geo");
  m->SetMember("Point", sl::NewBuiltin(h, "geo.Point", PointFn));
  m->SetMember("Line", sl::NewBuiltin(h, "geo.Line", LineFn));
  m->SetMember("Polygon", sl::NewBuiltin(h, "geo.Polygon", PolygonFn));
  m->SetMember("MultiPolygon", sl::NewBuiltin(h, "geo.MultiPolygon", MultiPolygonFn));
  m->SetMember("within", sl::NewBuiltin(h, "geo.within", WithinFn));
  m->SetMember("intersects", sl::NewBuiltin(h, "geo.intersects", IntersectsFn));
  m->SetMember("parseGeoJSON", sl::NewBuiltin(h, "geo.parseGeoJSON", ParseGeoJsonFn));
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
