// ParseConfig: resolving a connector's configuration entries, reading the
// secret-backed ones concurrently.
#include <condition_variable>
#include <map>
#include <memory>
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

// Bounds how many reads run at once; a wait for a turn ends when stop is requested.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool Acquire(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return free_ > 0; })) return false;
    free_--;
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_++;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;  // guarded by mu_
};

// One secret's read, shared by every entry that refers to the secret: the
// first of their tasks reads it, the others wait for that read and use it.
struct SecretRead {
  std::mutex mu;  // held for the read, so the others wait for it
  bool done = false;
  base::Status status;
  Secret secret;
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
  Slots slots(kMaxConcurrentSecretReads);
  std::map<std::string, std::shared_ptr<SecretRead>> reads;  // by secret name; the walk's own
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
        std::shared_ptr<SecretRead>& read = reads[var.SecretKeyRef->Name];
        if (read == nullptr) read = std::make_shared<SecretRead>();
        group.Go([&, read, entry = var, ns = ObjectMeta.Namespace]() -> base::Status {
          const SecretKeySelector& ref = *entry.SecretKeyRef;
          std::lock_guard<std::mutex> lock(read->mu);
          if (!read->done) {
            std::stop_token stop = group.token();
            if (slots.Acquire(stop)) {
              read->status = reader.Get(stop, ObjectKey{ns, ref.Name}, read->secret);
              slots.Release();
            } else {
              read->status = base::Error("the read was cancelled");
            }
            read->done = true;
          }
          const base::Status& st = read->status;
          if (!st.ok()) {
            return base::Error::Wrap(base::Format("failed to get secret %s: %s", ref.Name.c_str(),
                                                  st.error().message().c_str()),
                                     st.error());
          }
          const Secret& secret = read->secret;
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
