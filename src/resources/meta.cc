// Instants, group/version/kind names, and the scheme of kinds.
#include "resources/meta.h"

#include <date/date.h>

#include <algorithm>
#include <array>

namespace fenra::resources {

namespace {

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ: FloorDiv(-1, 86400) is -1, not 0. This keeps times before 1970 on the right day. `b`
// must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` decimal digits at s[i].
bool Digits(std::string_view s, size_t i, size_t n, int* out) {
  // Checked before any read, so callers may pass a position past the end; `out` is written only on
  // success.
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = i; k < i + n; k++) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  // Keep nanos in [0, 1e9) so that equal instants have equal fields.
  seconds += FloorDiv(nanos, 1'000'000'000);
  // Both steps divide the original `nanos`, so the carry into seconds has to come first. With
  // `nanos` = -1 the quotient is -1: seconds drop by one and nanos become 999,999,999.
  nanos = static_cast<int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

std::string Time::FormatRFC3339() const {
  // Shifting by the offset first lets the rest work as if in UTC. The floor keeps `secs` in [0,
  // 86400): a local value of -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59.
  int64_t local = seconds_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  std::string out = base::Format("%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                                 static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  if (nanos_ != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5,000,000
    // becomes "005000000", then "005". The non-zero test above guarantees that the trimming loop
    // stops.
    std::string frac = base::Format("%09d", nanos_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += base::Format("%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return base::Error(base::Format("cannot parse \"%.*s\" as an RFC 3339 date and time",
                                    static_cast<int>(std::min<size_t>(s.size(), 64)), s.data()));
  };
  int year, month, day, hour, minute, second;
  // The length test must precede the indexed reads. Twenty is the 19 fixed characters plus at
  // least one for a fraction or zone, so s[19] below also exists.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  size_t i = 19;
  int32_t nanos = 0;
  if (s[i] == '.' || s[i] == ',') {
    size_t start = ++i;
    // Weight of the first fraction digit in nanoseconds: ".25" adds 200,000,000 and then
    // 50,000,000. After nine digits it reaches zero, so later digits add nothing.
    int scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // Uses s[i] as the sign, so it must run before `i` moves past the six characters of the
    // offset. "-01:30" gives -5400.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole input invalid.
  if (i != s.size()) return bad();
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // Digits only proves the shape; this rejects dates such as February 30 and also second 60. It
  // must come before the conversion to days, which needs a valid date.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::Error(base::Format("date and time out of range in \"%.*s\"",
                                    static_cast<int>(s.size()), s.data()));
  }
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // The text holds local time, so the offset is subtracted to get the instant: 10:00:00+02:00 is
  // stored as 08:00:00 UTC with offset 7200.
  return Time::FromUnix(local - offset, nanos, offset);
}

// Group, version and kind --------------------------------------------------

std::string GroupVersionKind::APIVersion() const { return GroupVersion{Group, Version}.String(); }

std::string GroupVersion::String() const {
  if (Group.empty()) return Version;
  return Group + "/" + Version;
}

GroupVersionKind TypeMeta::GroupVersionKind() const {
  // The namespace is needed because the method's own name hides the type inside this class.
  resources::GroupVersionKind gvk;
  gvk.Kind = Kind;
  size_t slash = APIVersion.find('/');
  // Reverses GroupVersion::String: without a slash the whole text is the version and the group
  // stays empty.
  if (slash == std::string::npos) {
    gvk.Version = APIVersion;
  } else if (APIVersion.find('/', slash + 1) == std::string::npos) {
    gvk.Group = APIVersion.substr(0, slash);
    gvk.Version = APIVersion.substr(slash + 1);
  }
  return gvk;
}

void TypeMeta::SetGroupVersionKind(const resources::GroupVersionKind& gvk) {
  APIVersion = gvk.APIVersion();
  Kind = gvk.Kind;
}

// Scheme ---------------------------------------------------------------------

const Scheme::Entry* Scheme::Find(const GroupVersionKind& gvk) const {
  // Both adding methods look here first, so at most one entry matches. The returned pointer goes
  // into `entries_` and may dangle once another entry is added.
  for (const Entry& e : entries_) {
    if (e.gvk == gvk) return &e;
  }
  return nullptr;
}

base::Status Scheme::AddKnownType(const GroupVersionKind& gvk, std::type_index type,
                                  Factory factory) {
  if (const Entry* e = Find(gvk)) {
    // A meta kind's entry has no type and so never equals `type`; registering a record type under
    // a name already taken by a meta kind therefore fails. SchemeBuilder::Register adds its record
    // types before the meta kinds.
    if (e->type == type) return {};
    return base::Error(base::Format("kind %s of %s is already registered with another type",
                                    gvk.Kind.c_str(), gvk.APIVersion().c_str()));
  }
  entries_.push_back(Entry{gvk, type, std::move(factory)});
  return {};
}

void Scheme::AddMetaKinds(const GroupVersion& gv) {
  static constexpr std::array<std::string_view, 8> kMetaKinds = {
      "WatchEvent",    "Status",        "ListOptions",   "GetOptions",
      "DeleteOptions", "CreateOptions", "UpdateOptions", "PatchOptions"};
  for (std::string_view kind : kMetaKinds) {
    GroupVersionKind gvk = gv.WithKind(std::string(kind));
    // Skipping names already present keeps a record type registered under one of them and makes
    // repeated calls harmless.
    if (Find(gvk) == nullptr) entries_.push_back(Entry{std::move(gvk), std::nullopt, nullptr});
  }
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return Find(gvk) != nullptr; }

base::Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  const Entry* e = Find(gvk);
  if (e == nullptr) {
    return base::Error(base::Format("no kind %s is registered for version %s", gvk.Kind.c_str(),
                                    gvk.APIVersion().c_str()));
  }
  // Meta kinds are stored with a null factory, so Recognizes accepts them but no object can be
  // made.
  if (!e->factory) {
    return base::Error(base::Format("kind %s of %s has no record type", gvk.Kind.c_str(),
                                    gvk.APIVersion().c_str()));
  }
  std::unique_ptr<Object> obj = e->factory();
  obj->GetObjectKind().SetGroupVersionKind(gvk);
  return obj;
}

base::Result<GroupVersionKind> Scheme::ObjectKind(const Object& obj) const {
  // Object is polymorphic, so typeid yields the dynamic type behind the reference, not Object
  // itself.
  std::type_index type(typeid(obj));
  for (const Entry& e : entries_) {
    // Entries without a type never match. If one type was added under several kinds, the earliest
    // added is returned.
    if (e.type == type) return e.gvk;
  }
  return base::Error(base::Format("type %s is not registered in the scheme", type.name()));
}

std::vector<GroupVersionKind> Scheme::KnownKinds() const {
  std::vector<GroupVersionKind> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.gvk);
  return out;
}

void SchemeBuilder::Record(std::vector<std::string> kinds,
                           std::function<base::Status(Scheme&)> apply) {
  registrations_.push_back(Registration{std::move(kinds), std::move(apply)});
}

base::Status SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const Registration& r : registrations_) {
    base::Status st = r.apply(scheme);
    // Nothing is rolled back: kinds added before the failure stay in the scheme.
    if (!st.ok()) return st;
  }
  return {};
}

std::vector<std::vector<std::string>> SchemeBuilder::Registrations() const {
  std::vector<std::vector<std::string>> out;
  for (const Registration& r : registrations_) out.push_back(r.kinds);
  return out;
}

}  // namespace fenra::resources
