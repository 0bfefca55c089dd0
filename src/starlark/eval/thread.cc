#include "starlark/eval/vm.h"

namespace fenra::starlark {

Thread::Thread(std::string name, size_t heap_budget)
    : name_(std::move(name)), heap_(heap_budget), state_(std::make_unique<State>()) {}

Thread::~Thread() = default;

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

}  // namespace fenra::starlark
