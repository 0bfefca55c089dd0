// The geo module: points, lines, polygons and multipolygons in planar
// coordinates, with geodesic lengths on the WGS84 ellipsoid and GeoJSON
// input. A point's x is its longitude and y its latitude, the order of
// GeoJSON positions ([lng, lat]).
#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/algorithms/distance.hpp>
#include <boost/geometry/algorithms/within.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/internal/builders.h"
#include "modules/internal/json_decode.h"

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

// Folds x into the running hash h. Each result feeds the next call, so the order of values counts
// and Point(1, 2) and Point(2, 1) take different paths. The arithmetic is unsigned and may wrap.
uint64_t Mix(uint64_t h, uint64_t x) {
  x += h + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t HashDouble(uint64_t h, double d) {
  if (d == 0) d = 0;  // -0.0 equals 0.0, so they must hash alike
  uint64_t bits;
  // Copying the bytes is the well-defined way to read a double's bits; a pointer cast would break
  // the aliasing rules.
  std::memcpy(&bits, &d, sizeof bits);
  return Mix(h, bits);
}

// Uses the Starlark repr of a float, so coordinates in reprs and errors look just as a script
// would print them.
std::string Num(double d) { return Value::Float(d).Repr(); }

// A bound method of a geo value: a builtin whose receiver is the value.
Value Method(Thread& t, const sl::Object* recv, std::string_view name, sl::BuiltinFn fn) {
  // The receiver is the geo value itself, so a method taken from it can be stored and called later
  // and still finds its point or line. The cast drops const because Attr is a const method and
  // Value takes a plain pointer.
  return t.heap().New<Builtin>(name, fn, nullptr, Value(const_cast<sl::Object*>(recv)));
}

// Point ----------------------------------------------------------------------

class Point final : public sl::Object {
 public:
  static constexpr bool kFinalize = false;
  Point(double x, double y) : Object(sl::ObjKind::Other), x_(x), y_(y) {}
  // A Point holds two plain doubles and no Values, so the collector has nothing to visit.
  bool Trace(sl::Tracer&) const override { return true; }
  double x() const { return x_; }
  double y() const { return y_; }
  BPoint b() const { return {x_, y_}; }

  std::string_view TypeName() const override { return "Point"; }
  void Repr(sl::Printer& p) const override { p.out += "Point(" + Num(x_) + ", " + Num(y_) + ")"; }
  // The seed is 1 here and 2 in Line, so the two types start from different states. x goes in
  // before y.
  Result<uint64_t> Hash(Thread&) const override { return HashDouble(HashDouble(1, x_), y_); }
  // Compares exactly, with no tolerance. Every place that makes a Point first checks that its
  // coordinates are finite, so NaN can't occur and a point is always equal to itself.
  Result<bool> Equal(Thread&, const Object& other, int) const override {
    auto* o = dynamic_cast<const Point*>(&other);
    return o != nullptr && o->x_ == x_ && o->y_ == y_;
  }
  Result<std::optional<Value>> Attr(Thread& t, std::string_view name) const override;
  // These names are kept by hand and must match the ones Attr answers to.
  void AttrNames(std::vector<std::string>& out) const override {
    out.insert(out.end(),
               {"KNN", "buffer", "distance", "distanceGeodesic", "lat", "lng", "x", "y"});
  }

 private:
  double x_, y_;
};

// A number argument as a finite double.
bool ToNumber(Value v, double* out) {
  // *out may be written even when the result is false, as with an infinite float, so callers must
  // not use it unless they get true.
  if (v.is_float()) {
    *out = v.float_value();
  } else if (v.is_int()) {
    *out = sl::IntToDouble(v);
  } else {
    return false;
  }
  // Applies to converted ints as well as floats, which keeps NaN and infinity out of the geometry
  // code.
  return std::isfinite(*out);
}

// A point argument: a Point or a pair [x, y] of numbers.
Result<BPoint> ToPoint(std::string_view fn, std::string_view what, Value v) {
  // object() is asked for just when v holds one. For a plain number the cast is given a null
  // pointer and yields null, and control goes on to the tests below.
  if (auto* p = dynamic_cast<const Point*>(v.is_object() ? v.object() : nullptr)) return p->b();
  if (v.is(sl::ObjKind::List) || v.is(sl::ObjKind::Tuple)) {
    std::optional<int64_t> n = sl::Len(v);
    double x, y;
    // x and y are still unset here; they are read only after both ToNumber calls have succeeded. A
    // missing length compares unequal to 2 and falls through to the error.
    if (n == 2) {
      std::span<const Value> items = v.is(sl::ObjKind::List)
                                         ? std::span<const Value>(v.cast<sl::List>()->items())
                                         : v.cast<sl::Tuple>()->items();
      if (ToNumber(items[0], &x) && ToNumber(items[1], &y)) return BPoint(x, y);
    }
    // A list or tuple of the wrong length or content is told what a pair looks like; other types
    // get the message below, which names the type received.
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

// Plane distance in the units of the coordinates, so degrees for longitude and latitude. From
// Point(0, 0) to [3, 4] it is 5.0. Use distanceGeodesic for metres.
Result<Value> PointDistance(Thread&, const Builtin& self, Args args) {
  Value p2;
  if (auto s = sl::UnpackArgs("Point.distance", args, {{"p2", &p2}}); !s.ok()) return s.error();
  Result<BPoint> q = ToPoint("Point.distance", "p2", p2);
  if (!q.ok()) return q.error();
  return Value::Float(bg::distance(Recv(self)->b(), *q));
}

// The geodesic distance in metres between two [lng, lat] points on WGS84.
Result<double> Geodesic(std::string_view fn, BPoint a, BPoint b) {
  // Points may hold any finite y, so latitudes are checked here, where they first matter.
  // GeographicLib would give NaN for one out of range instead of an error. Longitudes have no such
  // check.
  for (double lat : {a.y(), b.y()}) {
    if (lat < -90 || lat > 90) {
      return sl::Error(base::Format("%.*s: latitude %s out of range [-90, 90]",
                                    static_cast<int>(fn.size()), fn.data(), Num(lat).c_str()));
    }
  }
  double s12 = 0;
  // GeographicLib takes latitude before longitude, the reverse of the order in BPoint, hence y
  // before x.
  GeographicLib::Geodesic::WGS84().Inverse(a.y(), a.x(), b.y(), b.x(), s12);
  return s12;
}

Result<Value> PointDistanceGeodesic(Thread&, const Builtin& self, Args args) {
  Value p2;
  if (auto s = sl::UnpackArgs("Point.distanceGeodesic", args, {{"p2", &p2}}); !s.ok())
    return s.error();
  Result<BPoint> q = ToPoint("Point.distanceGeodesic", "p2", p2);
  if (!q.ok()) return q.error();
  // Both ends are checked inside: Point(0, 100) can be built and measured with distance, but here
  // its latitude gives an error.
  Result<double> d = Geodesic("Point.distanceGeodesic", Recv(self)->b(), *q);
  if (!d.ok()) return d.error();
  return Value::Float(*d);
}

// x and lng read one field, y and lat the other. They come back as floats even if the point was
// built from ints, so Point(1, 2).x is 1.0. An empty optional means that there is no such
// attribute.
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
  // Keeps bare coordinates, not Point values, which is why Trace has nothing to visit. The callers
  // of NewLine make sure that there are at least two points.
  explicit Line(std::vector<BPoint> pts) : Object(sl::ObjKind::Other), pts_(std::move(pts)) {}
  bool Trace(sl::Tracer&) const override { return true; }
  const std::vector<BPoint>& points() const { return pts_; }

  std::string_view TypeName() const override { return "Line"; }
  // Writes each coordinate pair as a Point, so the text reads like the constructor call that would
  // build the line.
  void Repr(sl::Printer& p) const override {
    p.out += "Line([";
    for (size_t i = 0; i < pts_.size(); ++i) {
      if (i > 0) p.out += ", ";
      p.out += "Point(" + Num(pts_[i].x()) + ", " + Num(pts_[i].y()) + ")";
    }
    p.out += "])";
  }
  Result<uint64_t> Hash(Thread&) const override { return HashPoints(2); }
  // Chains the coordinates in order, x then y, the same data SamePoints compares, so equal lines
  // hash alike.
  uint64_t HashPoints(uint64_t h) const {
    for (const BPoint& q : pts_) h = HashDouble(HashDouble(h, q.x()), q.y());
    return h;
  }
  Result<bool> Equal(Thread&, const Object& other, int) const override {
    auto* o = dynamic_cast<const Line*>(&other);
    return o != nullptr && SamePoints(*o);
  }
  // Order counts: a line and its reverse are not equal. The size test comes first so that one
  // index serves both vectors.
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
  // Adds up the segments between neighbours, starting at 1 so that i - 1 exists. (0, 0), (3, 4),
  // (3, 10) gives 5 + 6 = 11.0. A polygon's ring repeats its first point at the end, so its length
  // is the full perimeter.
  for (size_t i = 1; i < pts.size(); ++i) sum += bg::distance(pts[i - 1], pts[i]);
  return Value::Float(sum);
}

Result<Value> LineLengthGeodesic(Thread&, const Builtin& self, Args args) {
  if (auto s = sl::UnpackArgs("Line.lengthGeodesic", args, {}); !s.ok()) return s.error();
  const auto& pts = self.receiver().cast<Line>()->points();
  double sum = 0;
  for (size_t i = 1; i < pts.size(); ++i) {
    // The first segment with a latitude out of range ends the sum with an error, so no partial
    // length is returned.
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
  // Borrows the container's vector without owning it, so the container has to outlive the
  // iterator. Parts never changes that vector after construction, so the position stays valid.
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
  // The list of parts is fixed from here on: no method adds, removes or replaces one.
  explicit Parts(std::vector<Value> parts) : Object(sl::ObjKind::Other), parts_(std::move(parts)) {}
  const std::vector<Value>& parts() const { return parts_; }
  // The parts are heap values of their own, and visiting them is how the collector learns that
  // they are still in use.
  bool Trace(sl::Tracer& tracer) const override {
    for (const Value& v : parts_) tracer.Visit(v);
    return true;
  }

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
    // The length of the type name serves as the seed, 7 for Polygon and 12 for MultiPolygon, so
    // the two kinds start apart. The hashes of the parts are then mixed in, in order.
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
    // Polygon and MultiPolygon both derive from Parts, so the cast alone would accept one for the
    // other; the type name tells them apart.
    if (o == nullptr || o->TypeName() != TypeName() || o->parts_.size() != parts_.size()) {
      return false;
    }
    for (size_t i = 0; i < parts_.size(); ++i) {
      Result<bool> eq = sl::Equal(t, parts_[i], o->parts_[i]);
      // Hands back either the error or the false result as it is. Rings compare point by point, so
      // the same square begun at another corner is not equal.
      if (!eq.ok() || !*eq) return eq;
    }
    return true;
  }
  std::optional<int64_t> Len() const override { return static_cast<int64_t>(parts_.size()); }
  // i must already lie between 0 and Len() - 1: no range check or handling of negative indexes
  // happens here.
  Result<Value> Index(Thread&, int64_t i) const override { return parts_[i]; }
  std::unique_ptr<sl::Iterator> Iterate(Thread&) override {
    return std::make_unique<PartsIterator>(&parts_);
  }
  void Freeze() override {
    if (frozen_) return;
    // Set before the parts are visited, so a second call returns at once.
    frozen_ = true;
    for (Value v : parts_) sl::Freeze(v);
  }

 private:
  std::vector<Value> parts_;
};

// Keeps its rings twice: as Lines, in the order and direction given, for indexing, repr and
// equality, and as a Boost shape for geometric tests. Both are built together in NewPolygon and
// neither changes later.
class Polygon final : public Parts {
 public:
  Polygon(std::vector<Value> rings, BPolygon shape) : Parts(std::move(rings)), shape_(shape) {}
  const BPolygon& shape() const { return shape_; }
  std::string_view TypeName() const override { return "Polygon"; }

 private:
  BPolygon shape_;  // oriented and closed as Boost.Geometry expects
};

// Has no combined shape of its own; geo.within goes through the polygons one at a time. It may be
// empty.
class MultiPolygon final : public Parts {
 public:
  explicit MultiPolygon(std::vector<Value> polygons) : Parts(std::move(polygons)) {}
  std::string_view TypeName() const override { return "MultiPolygon"; }
};

// Builders shared by the constructors and GeoJSON --------------------------------

// A ring closed if it is not already; at least three distinct corners.
Result<std::vector<BPoint>> Ring(std::vector<BPoint> pts, const std::string& where) {
  // A sorted copy, as pairs because they have an ordering, so that pts itself keeps the order of
  // its corners.
  std::vector<std::pair<double, double>> distinct;
  for (const BPoint& q : pts) distinct.emplace_back(q.x(), q.y());
  std::sort(distinct.begin(), distinct.end());
  // Repeats count once: (0, 0), (1, 0), (0, 0), (1, 0) has 2 distinct points and is refused. The
  // test also turns away an empty ring, which front() and back() below depend on.
  if (std::unique(distinct.begin(), distinct.end()) - distinct.begin() < 3) {
    return sl::Error(where + ": a ring needs at least 3 distinct points");
  }
  bool closed = pts.front().x() == pts.back().x() && pts.front().y() == pts.back().y();
  // A triangle given as 3 points becomes 4, the last equal to the first. A ring that is already
  // closed is left alone, so no point is doubled.
  if (!closed) pts.push_back(pts.front());
  return pts;
}

Result<Value> NewLine(Thread& t, std::vector<BPoint> pts) {
  // The points lie in a vector outside the heap object, so their bytes are charged separately.
  // This comes first, so that a refused charge creates no Line.
  if (auto s = t.heap().Charge(pts.size() * sizeof(BPoint)); !s.ok()) return s.error();
  return Value(t.heap().New<Line>(std::move(pts)));
}

// A polygon from rings already validated by Ring.
Result<Value> NewPolygon(Thread& t, std::vector<std::vector<BPoint>> rings) {
  BPolygon shape;
  size_t n = 0;
  for (size_t i = 0; i < rings.size(); ++i) {
    n += rings[i].size();
    // The first ring is the outer border and the others are holes. The shape gets copies, because
    // the rings themselves are moved into Lines further down.
    if (i == 0) {
      shape.outer().assign(rings[i].begin(), rings[i].end());
    } else {
      shape.inners().emplace_back(rings[i].begin(), rings[i].end());
    }
  }
  // Boost expects the outer ring clockwise and holes the other way for this polygon type, and
  // within could give wrong answers otherwise. This turns rings round in the shape alone; the
  // Lines keep the direction they were given.
  bg::correct(shape);
  // Pays for the copy of the points inside the shape. NewLine charges for the rings again, because
  // each point really is stored twice.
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
  // Iterate's own error is dropped in favour of one that names the argument and the type received.
  Result<std::unique_ptr<sl::Iterator>> it = sl::Iterate(t, v);
  if (!it.ok()) {
    return sl::Error(where + ": got " + std::string(v.TypeName()) + ", want a list");
  }
  // Everything is copied out and the iterator finished before the caller converts any element.
  std::vector<Value> out;
  Value x;
  while ((*it)->Next(&x)) out.push_back(x);
  (*it)->Done();
  return out;
}

Result<std::vector<BPoint>> PointsArg(Thread& t, std::string_view fn, const std::string& where,
                                      Value v) {
  // A Line is accepted wherever a list of points is, so geo.Polygon can take existing Lines as
  // rings. Its points are copied and the Line stays as it was.
  if (auto* line = dynamic_cast<const Line*>(v.is_object() ? v.object() : nullptr)) {
    return line->points();
  }
  Result<std::vector<Value>> items = Elements(t, std::string(fn) + ": " + where, v);
  if (!items.ok()) return items.error();
  std::vector<BPoint> pts;
  pts.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    // Adds the index to the label, so a fault in the third point of a line is reported at
    // points[2].
    Result<BPoint> p = ToPoint(fn, where + "[" + std::to_string(i) + "]", (*items)[i]);
    if (!p.ok()) return p.error();
    pts.push_back(*p);
  }
  return pts;
}

// Serves geo.Polygon and the elements of geo.MultiPolygon; where carries the path so far. A bad
// point deep inside is then named in full, as in polygons[1][0][2].
Result<Value> PolygonFromArg(Thread& t, std::string_view fn, const std::string& where, Value v) {
  Result<std::vector<Value>> items = Elements(t, std::string(fn) + ": " + where, v);
  if (!items.ok()) return items.error();
  if (items->empty()) return sl::Error(std::string(fn) + ": " + where + ": a polygon needs a ring");
  std::vector<std::vector<BPoint>> rings;
  for (size_t i = 0; i < items->size(); ++i) {
    std::string w = where + "[" + std::to_string(i) + "]";
    Result<std::vector<BPoint>> pts = PointsArg(t, fn, w, (*items)[i]);
    if (!pts.ok()) return pts.error();
    // Ring knows nothing of fn, so the whole prefix is put together here. It closes an open ring,
    // so scripts may leave out the repeated last point.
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
  // Equal and the geometry code count on finite coordinates. The range of y is not limited here,
  // because a point may be used in plane coordinates.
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
  // Counts points, not distinct ones: two equal points are accepted and make a line of length 0.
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
    // An existing Polygon is used as it is, and the new value refers to the same object. Anything
    // else is read as a list of rings, so both forms may be mixed in one call.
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
  // Boost's within leaves out the border: for a square from (0, 0) to (2, 2), (1, 1) gives True
  // and (0, 1) gives False. Points inside a hole give False too. The test is done in the plane,
  // even for longitude and latitude.
  if (auto* poly = dynamic_cast<const Polygon*>(o))
    return Value::Bool(bg::within(*p, poly->shape()));
  if (auto* multi = dynamic_cast<const MultiPolygon*>(o)) {
    for (Value v : multi->parts()) {
      // The cast relies on both makers of a MultiPolygon putting nothing but Polygons in it. The
      // first hit ends the search, and an empty MultiPolygon gives False.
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

// Converts a GeoJSON document, decoded as json.decode decodes it, into geo
// values, naming the place of any fault by its path in the document. Members
// other than geometries (properties, id) are the decoded values themselves, so
// their numbers read exactly as json.decode reads them.
class GeoJsonReader {
 public:
  explicit GeoJsonReader(Thread& t) : t_(t) {}

  // Entry point of the reader. A Feature or FeatureCollection becomes a dict, while a bare
  // geometry becomes the geo value itself. The path is empty at the top of the document and grows
  // on the way down.
  Result<Value> Object(Value v, const std::string& path) {
    const sl::Dict* obj = v.as<sl::Dict>();
    if (obj == nullptr) return Fail(path, "want a GeoJSON object");
    Result<std::string> type = Type(obj, path);
    if (!type.ok()) return type.error();
    if (*type == "Feature") return Feature(obj, path);
    if (*type == "FeatureCollection") {
      Result<std::optional<Value>> features = Member(obj, "features");
      if (!features.ok()) return features.error();
      // A missing member and one that is not an array both end up as null here and share one
      // error.
      const sl::List* list = *features ? (*features)->as<sl::List>() : nullptr;
      if (list == nullptr) return Fail(path, "a FeatureCollection needs an array \"features\"");
      auto* out = t_.heap().New<sl::List>(t_.heap());
      for (size_t i = 0; i < list->items().size(); ++i) {
        std::string p = Join(path, "features[" + std::to_string(i) + "]");
        const sl::Dict* f = list->items()[i].as<sl::Dict>();
        if (f == nullptr) return Fail(p, "want a Feature object");
        Result<std::string> ft = Type(f, p);
        if (!ft.ok()) return ft.error();
        // Elements must be Features themselves; a bare geometry or a nested collection is refused,
        // with its type in the message.
        if (*ft != "Feature") return Fail(p, "want a Feature, got " + *ft);
        Result<Value> fv = Feature(f, p);
        if (!fv.ok()) return fv;
        if (auto st = out->Append(t_, *fv); !st.ok()) return st.error();
      }
      // The result is a new dict with these two keys, so other members of the collection are not
      // carried over.
      return Dict({{"type", sl::MakeString(t_, "FeatureCollection")}, {"features", out}});
    }
    return Geometry(obj, path, *type);
  }

 private:
  // Builds paths such as features[3].geometry; an empty path adds no leading dot.
  static std::string Join(const std::string& path, const std::string& step) {
    return path.empty() ? step : path + "." + step;
  }
  static sl::Error Fail(const std::string& path, const std::string& msg) {
    return sl::Error("geo.parseGeoJSON: " + (path.empty() ? msg : path + ": " + msg));
  }
  // Has three outcomes: an error from the lookup, an empty optional when the key is absent, and a
  // value, which is None for a JSON null. Feature treats absent and null differently, so keep them
  // apart.
  Result<std::optional<Value>> Member(const sl::Dict* obj, std::string_view name) {
    return obj->Get(t_, sl::MakeString(t_, name));
  }
  Result<std::string> Type(const sl::Dict* obj, const std::string& path) {
    Result<std::optional<Value>> type = Member(obj, "type");
    if (!type.ok()) return type.error();
    if (!*type || !(*type)->is_string()) return Fail(path, "want a string member \"type\"");
    return std::string(sl::StrView(**type));
  }

  // Keys go in as listed, and a Starlark dict keeps insertion order, so that is the order scripts
  // see.
  Result<Value> Dict(std::initializer_list<std::pair<const char*, Value>> entries) {
    auto* d = t_.heap().New<sl::Dict>();
    for (const auto& [k, v] : entries) {
      if (auto st = d->Set(t_, sl::MakeString(t_, k), v); !st.ok()) return st.error();
    }
    return Value(d);
  }

  Result<Value> Feature(const sl::Dict* obj, const std::string& path) {
    Result<std::optional<Value>> geometry = Member(obj, "geometry");
    if (!geometry.ok()) return geometry.error();
    // The member must be there, but it may be null, in which case geom keeps its initial None.
    if (!*geometry) return Fail(path, "a Feature needs a member \"geometry\"");
    Value geom;
    if (!(*geometry)->is_none()) {
      std::string p = Join(path, "geometry");
      const sl::Dict* g = (*geometry)->as<sl::Dict>();
      if (g == nullptr) return Fail(p, "want a geometry object or null");
      Result<std::string> type = Type(g, p);
      if (!type.ok()) return type.error();
      Result<Value> gv = Geometry(g, p, *type);
      if (!gv.ok()) return gv;
      geom = *gv;
    }
    // Missing and null properties both come out as None, so the result always has the key. An
    // object is passed on as decoded, not copied.
    Value props;
    Result<std::optional<Value>> p = Member(obj, "properties");
    if (!p.ok()) return p.error();
    if (*p && !(*p)->is_none()) {
      if (!(*p)->is(sl::ObjKind::Dict)) {
        return Fail(Join(path, "properties"), "want an object or null");
      }
      props = **p;
    }
    Result<Value> d =
        Dict({{"type", sl::MakeString(t_, "Feature")}, {"geometry", geom}, {"properties", props}});
    if (!d.ok()) return d;
    Result<std::optional<Value>> id = Member(obj, "id");
    if (!id.ok()) return id.error();
    // The key id is set just when the document has one, so scripts can test for it. A null id is
    // an error, being neither string nor number.
    if (*id) {
      Value v = **id;
      if (!v.is_string() && !v.is_int() && !v.is_float()) {
        return Fail(Join(path, "id"), "want a string or a number");
      }
      if (auto st = d->cast<sl::Dict>()->Set(t_, sl::MakeString(t_, "id"), v); !st.ok()) {
        return st.error();
      }
    }
    return d;
  }

  Result<Value> Geometry(const sl::Dict* obj, const std::string& path, const std::string& type) {
    const bool known =
        type == "Point" || type == "LineString" || type == "Polygon" || type == "MultiPolygon";
    if (!known) {
      // Tells apart GeoJSON types that this reader does not handle and names that are not geometry
      // types, so a misspelt name gets a different message.
      if (type == "MultiPoint" || type == "MultiLineString" || type == "GeometryCollection") {
        return Fail(path, "unsupported geometry type " + type);
      }
      return Fail(path, "unknown GeoJSON type \"" + type + "\"");
    }
    Result<std::optional<Value>> member = Member(obj, "coordinates");
    if (!member.ok()) return member.error();
    std::string cpath = Join(path, "coordinates");
    if (!*member) return Fail(path, "a " + type + " needs a member \"coordinates\"");
    Value coords = **member;
    if (type == "Point") {
      Result<BPoint> p = Position(coords, cpath);
      if (!p.ok()) return p.error();
      return Value(t_.heap().New<Point>(p->x(), p->y()));
    }
    if (type == "LineString") {
      Result<std::vector<BPoint>> pts = Positions(coords, cpath);
      if (!pts.ok()) return pts.error();
      if (pts->size() < 2) return Fail(cpath, "a LineString needs at least 2 positions");
      return NewLine(t_, std::move(*pts));
    }
    if (type == "Polygon") return PolygonCoords(coords, cpath);
    // By now the type can only be MultiPolygon. A type added to known needs its own branch above,
    // or its coordinates would be read as polygons.
    const sl::List* list = coords.as<sl::List>();
    if (list == nullptr) return Fail(cpath, "want an array of polygons");
    std::vector<Value> polys;
    for (size_t i = 0; i < list->items().size(); ++i) {
      Result<Value> p = PolygonCoords(list->items()[i], cpath + "[" + std::to_string(i) + "]");
      if (!p.ok()) return p;
      polys.push_back(*p);
    }
    return Value(t_.heap().New<MultiPolygon>(std::move(polys)));
  }

  Result<BPoint> Position(Value v, const std::string& path) {
    const sl::List* list = v.as<sl::List>();
    // Separates two faults: a value that is not a number fails the shape test here, and a number
    // that is not finite as a double fails below as out of range.
    auto number = [](Value n) { return n.is_float() || n.is_int(); };
    // The size test guards the two index reads after it. Elements past the second are ignored, so
    // [1, 2, 30] is read as x = 1, y = 2.
    if (list == nullptr || list->items().size() < 2 || !number(list->items()[0]) ||
        !number(list->items()[1])) {
      return Fail(path, "want a position [x, y]");
    }
    double x, y;
    if (!ToNumber(list->items()[0], &x) || !ToNumber(list->items()[1], &y)) {
      return Fail(path, "coordinate out of range");
    }
    return BPoint(x, y);
  }

  // Sets no minimum number of positions; each caller applies its own, 2 for a LineString and 4 for
  // a ring.
  Result<std::vector<BPoint>> Positions(Value v, const std::string& path) {
    const sl::List* list = v.as<sl::List>();
    if (list == nullptr) return Fail(path, "want an array of positions");
    std::vector<BPoint> pts;
    pts.reserve(list->items().size());
    for (size_t i = 0; i < list->items().size(); ++i) {
      Result<BPoint> p = Position(list->items()[i], path + "[" + std::to_string(i) + "]");
      if (!p.ok()) return p.error();
      pts.push_back(*p);
    }
    return pts;
  }

  // GeoJSON rings are explicitly closed, with at least four positions.
  Result<Value> PolygonCoords(Value v, const std::string& path) {
    const sl::List* list = v.as<sl::List>();
    if (list == nullptr || list->items().empty()) {
      return Fail(path, "want a non-empty array of linear rings");
    }
    std::vector<std::vector<BPoint>> rings;
    for (size_t i = 0; i < list->items().size(); ++i) {
      std::string p = path + "[" + std::to_string(i) + "]";
      Result<std::vector<BPoint>> pts = Positions(list->items()[i], p);
      if (!pts.ok()) return pts.error();
      const auto& r = *pts;
      // Stricter than geo.Polygon, which closes an open ring itself. The size test comes first, so
      // front() and back() are never called on an empty vector. r refers to *pts, so this must
      // stay ahead of the move below.
      if (r.size() < 4 || r.front().x() != r.back().x() || r.front().y() != r.back().y()) {
        return Fail(p, "a linear ring needs at least 4 positions, the last equal to the first");
      }
      // Four closed positions may still have too few corners: (0, 0), (1, 1), (0, 0), (0, 0)
      // passes the test above but has 2 distinct points, so Ring refuses it. Ring adds no point
      // here, since the ring is already closed.
      Result<std::vector<BPoint>> ring = Ring(std::move(*pts), "geo.parseGeoJSON: " + p);
      if (!ring.ok()) return ring.error();
      rings.push_back(std::move(*ring));
    }
    return NewPolygon(t_, std::move(rings));
  }

  Thread& t_;
};

Result<Value> ParseGeoJsonFn(Thread& t, const Builtin&, Args args) {
  std::string_view data;
  if (auto s = sl::UnpackArgs("geo.parseGeoJSON", args, {{"data", &data}}); !s.ok()) {
    return s.error();
  }
  // The function name is passed along for the decoder's errors, which are returned unchanged. The
  // reader lives just for this one call.
  Result<Value> doc = DecodeJson(t, "geo.parseGeoJSON", data);
  if (!doc.ok()) return doc;
  return GeoJsonReader(t).Object(*doc, "");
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
  // Comes after the last SetMember, as in BsoupModule, because freezing ends all changes to the
  // module.
  m->Freeze();
  return m;
}

}  // namespace fenra::modules::internal
