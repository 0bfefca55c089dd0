// ParseConfig: resolving a connector's configuration entries, reading the
// secret-backed ones concurrently.
#include <mutex>
#include <system_error>
#include <thread>

#include "resources/internal/base64.h"
#include "resources/resources.h"

namespace fenra::resources {

namespace {

// Runs tasks on their own threads under one stop source derived from the
// caller's token. The first task to fail keeps its error and requests stop
// for the rest; Wait joins every task.
class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token parent) : link_(std::move(parent), Canceller{&stop_}) {}
  ~TaskGroup() { (void)Wait(); }

  std::stop_token token() const { return stop_.get_token(); }

  // Starts `task`; a task that cannot be started counts as a failure.
  template <typename F>
  void Go(F&& task) {
    try {
      threads_.emplace_back([this, task = std::forward<F>(task)]() mutable {
        base::Status st = task();
        if (!st.ok()) Fail(st.error());
      });
    } catch (const std::system_error& e) {
      Fail(base::Error(base::Format("cannot start a task: %s", e.what())));
    }
  }

  // Waits for every task; returns the first failure, if any.
  base::Status Wait() {
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
    stop_.request_stop();
    std::lock_guard<std::mutex> lock(mu_);
    return first_;
  }

 private:
  struct Canceller {
    std::stop_source* stop;
    void operator()() const { stop->request_stop(); }
  };

  void Fail(base::Error e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (first_.empty()) first_ = std::move(e);
    }
    stop_.request_stop();
  }

  std::stop_source stop_;
  std::stop_callback<Canceller> link_;  // cancels stop_ when the parent is cancelled
  std::mutex mu_;
  base::Error first_;  // guarded by mu_
  std::vector<std::jthread> threads_;
};

}  // namespace

base::Result<ParsedConfig> DataConnector::ParseConfig(std::stop_token ctx, Reader& reader) const {
  ParsedConfig result;
  std::mutex mu;  // serialises every write to `result`
  auto set = [&](const std::string& key, std::string value) {
    std::lock_guard<std::mutex> lock(mu);
    result[key] = std::move(value);
  };
  set("_fqn", FQN());

  base::Status status;
  {
    TaskGroup group(std::move(ctx));
    if (Spec.Config) {
      for (const ConfigVar& var : *Spec.Config) {
        if (var.Name.empty()) continue;
        if (!var.Value.empty()) {
          set(var.Name, var.Value);
          continue;
        }
        if (!var.SecretKeyRef) continue;
        group.Go([&, entry = var, ns = ObjectMeta.Namespace]() -> base::Status {
          const SecretKeySelector& ref = *entry.SecretKeyRef;
          Secret secret;
          base::Status st = reader.Get(group.token(), ObjectKey{ns, ref.Name}, secret);
          if (!st.ok()) {
            return base::Error::Wrap(base::Format("failed to get secret %s: %s", ref.Name.c_str(),
                                                  st.error().message().c_str()),
                                     st.error());
          }
          auto it = secret.Data.find(ref.Key);
          if (it == secret.Data.end()) {
            return base::Error(
                base::Format("secret %s does not have key %s", ref.Name.c_str(), ref.Key.c_str()));
          }
          set(entry.Name, internal::EncodeBase64(it->second));
          return {};
        });
      }
    }
    status = group.Wait();
  }
  if (!status.ok()) return status.error();
  return result;
}

}  // namespace fenra::resources
