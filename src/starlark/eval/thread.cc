#include "base/check.h"
#include "starlark/eval/vm.h"

namespace fenra::starlark {

Thread::Thread(std::string name, size_t heap_budget)
    : name_(std::move(name)), heap_(heap_budget), state_(std::make_unique<State>()) {}

Thread::~Thread() = default;

void Thread::Reset(std::string name, size_t heap_budget) {
  name_ = std::move(name);
  print = nullptr;
  locals_.clear();
  host_context = nullptr;
  max_call_depth = 1000;
  max_steps = 0;
  deadline.reset();
  on_check = nullptr;
  stop = std::stop_token();
  State& st = *state_;
  FENRA_DCHECK(st.frames.empty());  // a thread is reset only between executions
  st.iters.clear();
  st.steps = 0;
  st.native_entries = 0;
  for (State::Segment& seg : st.segments) seg.used = 0;
  st.current = 0;
  heap_.Reset(heap_budget);
}

void Thread::ResetSteps() { state_->steps = 0; }

void Thread::SetLocal(std::string_view key, std::any value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::string(key), std::move(value));
}

const std::any* Thread::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

Value* Thread::State::Push(size_t n, Mark* mark) {
  // Most executions need a few hundred slots; later segments grow so that deep
  // or wide call chains take few of them.
  constexpr size_t kFirstSegment = 256;
  constexpr size_t kMaxSegment = 16384;
  if (segments.empty()) {
    size_t cap = std::max(kFirstSegment, n);
    segments.push_back({std::make_unique<Value[]>(cap), cap, 0});
    current = 0;
  }
  Segment* s = &segments[current];
  if (s->used + n > s->cap) {
    // Move to the next segment, replacing it when too small.
    size_t next = current + 1;
    size_t cap = std::max(std::min(2 * s->cap, kMaxSegment), n);
    // Taken before the segment list may grow, which moves the segments.
    *mark = {current, s->used};
    if (next == segments.size()) {
      segments.push_back({std::make_unique<Value[]>(cap), cap, 0});
    } else if (segments[next].cap < n) {
      segments[next] = {std::make_unique<Value[]>(cap), cap, 0};
    }
    segments[next].used = 0;
    current = next;
    s = &segments[current];
    Value* p = s->mem.get();
    s->used = n;
    return p;
  }
  *mark = {current, s->used};
  Value* p = s->mem.get() + s->used;
  s->used += n;
  return p;
}

}  // namespace fenra::starlark
