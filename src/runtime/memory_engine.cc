// MemoryEngine: features kept in memory, for local runs and tests.
#include <map>
#include <mutex>
#include <set>

#include "runtime/runtime.h"

namespace fenra::runtime {

namespace {

using Key = std::pair<std::string, std::string>;  // fqn, entity id ("" = every entity)

base::Status CheckContext(const api::Context* ctx) {
  if (ctx == nullptr) return {};
  if (ctx->stop.stop_requested()) return base::Error("context canceled");
  if (ctx->Done()) return base::Error("context deadline exceeded");
  return {};
}

bool IsNumber(const api::Any& v) { return v.is_signed() || v.is_unsigned() || v.is_float(); }

double AsDouble(const api::Any& v) {
  if (v.is_signed()) return static_cast<double>(v.int_value());
  if (v.is_unsigned()) return static_cast<double>(v.uint_value());
  return v.float_value();
}

}  // namespace

struct MemoryEngine::State {
  mutable std::mutex mu;
  std::map<Key, api::Value, std::less<>> values;
  std::map<std::string, api::Metadata, std::less<>> metadata;
  // The keys whose stored list sits in a buffer this engine made itself by
  // appending, which no caller's list shares: Append may add to it in place.
  std::set<Key, std::less<>> appendable;

  // Stores v under the key; the value came from outside, so its buffer is
  // not the engine's to append to.
  void Store(std::string_view fqn, std::string_view entity_id, api::Value v) {
    Key k(fqn, entity_id);
    appendable.erase(k);
    values[std::move(k)] = std::move(v);
  }

  // Appends value to the entity's own list in place when the result equals
  // what rebuilding it would give: the buffer is the engine's, and the value
  // keeps the list's element type (a typed list stays typed; an untyped one,
  // mixed, stays untyped). Amortised constant time, where a rebuild copies
  // the whole list. Readers keep views no longer than the list was when
  // they read it, and the engine writes only past them.
  bool AppendInPlace(std::string_view fqn, std::string_view entity_id, const api::Any& value,
                     const base::Time& ts) {
    auto at = appendable.find(Key(fqn, entity_id));
    if (at == appendable.end()) return false;
    auto it = values.find(*at);
    if (it == values.end() || it->second.Value.kind() != api::Kind::List) return false;
    api::List& list = it->second.Value.list();
    // A list value adds each element, and none turns a typed list into a
    // mixed one: both take the rebuild.
    if (value.kind() == api::Kind::List) return false;
    if (list.elem().typed() &&
        (value.is_none() || !(list.elem() == api::ElemType::Of(value.kind())))) {
      return false;
    }
    list.Append(value);
    it->second.Timestamp = ts;
    it->second.Fresh = true;
    return true;
  }

  // The stored value for the entity, else the every-entity one, else null.
  const api::Value* Find(std::string_view fqn, std::string_view entity_id) const {
    auto it = values.find(Key(fqn, entity_id));
    if (it != values.end()) return &it->second;
    it = values.find(Key(fqn, ""));
    return it == values.end() ? nullptr : &it->second;
  }
};

MemoryEngine::MemoryEngine() : state_(std::make_unique<State>()) {}
MemoryEngine::~MemoryEngine() = default;

void MemoryEngine::Put(std::string_view fqn, std::string_view entity_id, api::Value v) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Store(fqn, entity_id, std::move(v));
}

void MemoryEngine::PutMetadata(api::Metadata m) {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string fqn = m.FQN;
  state_->metadata[fqn] = std::move(m);
}

std::optional<api::Value> MemoryEngine::Lookup(std::string_view fqn,
                                               std::string_view entity_id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const api::Value* v = state_->Find(fqn, entity_id);
  if (v == nullptr) return std::nullopt;
  return *v;
}

base::Result<api::GetResult> MemoryEngine::Get(const api::Context* ctx, std::string_view fqn,
                                               std::string_view entity_id) {
  if (base::Status s = CheckContext(ctx); !s.ok()) return s.error();
  std::lock_guard<std::mutex> lock(state_->mu);
  api::GetResult r;
  // A feature never written reads as no value, not as an error.
  if (const api::Value* v = state_->Find(fqn, entity_id)) r.value = *v;
  auto m = state_->metadata.find(fqn);
  if (m != state_->metadata.end()) r.metadata = m->second;
  return r;
}

base::Result<api::Metadata> MemoryEngine::Metadata(const api::Context* ctx, std::string_view fqn) {
  if (base::Status s = CheckContext(ctx); !s.ok()) return s.error();
  std::lock_guard<std::mutex> lock(state_->mu);
  auto m = state_->metadata.find(fqn);
  if (m == state_->metadata.end()) return api::ErrFeatureNotFound();
  return m->second;
}

base::Status MemoryEngine::Set(const api::Context* ctx, std::string_view fqn,
                               std::string_view entity_id, const api::Any& value,
                               const base::Time& ts) {
  if (base::Status s = CheckContext(ctx); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->Store(fqn, entity_id, api::Value{value, ts, true});
  return {};
}

base::Status MemoryEngine::Update(const api::Context* ctx, std::string_view fqn,
                                  std::string_view entity_id, const api::Any& value,
                                  const base::Time& ts) {
  if (base::Status s = CheckContext(ctx); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->Find(fqn, entity_id) == nullptr) return api::ErrFeatureNotFound();
  state_->Store(fqn, entity_id, api::Value{value, ts, true});
  return {};
}

base::Status MemoryEngine::Append(const api::Context* ctx, std::string_view fqn,
                                  std::string_view entity_id, const api::Any& value,
                                  const base::Time& ts) {
  if (base::Status s = CheckContext(ctx); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->AppendInPlace(fqn, entity_id, value, ts)) return {};
  // A fresh buffer: the stored list never aliases a caller's list.
  std::vector<api::Any> items;
  if (const api::Value* old = state_->Find(fqn, entity_id); old && !old->Value.is_none()) {
    if (old->Value.kind() == api::Kind::List) {
      items.assign(old->Value.list().begin(), old->Value.list().end());
    } else {
      items.push_back(old->Value);
    }
  }
  if (value.kind() == api::Kind::List) {
    items.insert(items.end(), value.list().begin(), value.list().end());
  } else {
    items.push_back(value);
  }
  api::Any list = api::NormalizeAny(api::Any::FromList(api::List::Of(api::ElemType(), std::move(items))));
  Key k(fqn, entity_id);
  if (list.kind() == api::Kind::List) state_->appendable.insert(k);
  state_->values[std::move(k)] = api::Value{std::move(list), ts, true};
  return {};
}

base::Status MemoryEngine::Incr(const api::Context* ctx, std::string_view fqn,
                                std::string_view entity_id, const api::Any& value,
                                const base::Time& ts) {
  if (base::Status s = CheckContext(ctx); !s.ok()) return s;
  if (!IsNumber(value)) {
    return base::Error("cannot increment " + std::string(fqn) + " by a " +
                       std::string(api::KindName(value.kind())));
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  api::Any sum = value;
  if (const api::Value* old = state_->Find(fqn, entity_id); old && !old->Value.is_none()) {
    const api::Any& o = old->Value;
    if (!IsNumber(o)) return base::Error("cannot increment " + std::string(fqn) + ": not a number");
    if (o.is_signed() && value.is_signed()) {
      sum = api::Any::Int(static_cast<int64_t>(static_cast<uint64_t>(o.int_value()) +
                                               static_cast<uint64_t>(value.int_value())));
    } else {
      sum = api::Any::Float(AsDouble(o) + AsDouble(value));
    }
  }
  state_->Store(fqn, entity_id, api::Value{std::move(sum), ts, true});
  return {};
}

}  // namespace fenra::runtime
