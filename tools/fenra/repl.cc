// fenra repl: an interactive session with what a feature program sees (the
// universal modules and the feature builtins), reads answered by the
// in-memory engine and the instructions of each input shown and applied.
//
// The session keeps one interpreter thread, so values made by one input live
// on for the next. Each input compiles as a program of its own, with every
// global bound so far (and the feature builtins) as its predeclared names;
// an input that is one expression is compiled as `_ = EXPR` and its value's
// repr is printed, as Python's REPL does.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "starlark/starlark.h"
#include "tools/fenra/commands.h"
#include "tools/fenra/program.h"

namespace fenra::cli {

namespace {

namespace sl = fenra::starlark;

// Where a chunk of input stands after its last line.
struct Scan {
  int depth = 0;            // open brackets
  bool in_string = false;   // inside a triple-quoted string
  bool ends_colon = false;  // the last line ends a block header
  bool ends_backslash = false;
};

// Scans the text for open brackets and triple-quoted strings, skipping
// comments and one-line strings.
Scan ScanChunk(std::string_view text) {
  Scan s;
  char last = 0;  // the last significant character of the current line
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      bool triple = text.substr(i, 3) == std::string(3, c);
      size_t j = i + (triple ? 3 : 1);
      bool closed = false;
      while (j < text.size()) {
        if (text[j] == '\\') {
          j += 2;
          continue;
        }
        if (!triple && text[j] == '\n') break;
        if (triple ? text.substr(j, 3) == std::string(3, c) : text[j] == c) {
          j += triple ? 3 : 1;
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed && triple) {
        s.in_string = true;
        return s;
      }
      i = j - 1;
      last = c;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') s.depth++;
    if ((c == ')' || c == ']' || c == '}') && s.depth > 0) s.depth--;
    if (c == '\n') {
      last = 0;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      last = c;
    }
  }
  s.ends_colon = last == ':' && s.depth == 0;
  s.ends_backslash = last == '\\';
  return s;
}

// The global an expression's value is bound to; the session shows it as _.
constexpr const char* kValueName = "__fenra_repl_value__";

bool Blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Ctrl-C in a terminal session: it stops the input that runs (which then
// fails with "execution cancelled" and the session goes on); at the prompt
// it drops the lines typed so far. SIGINT is blocked in every thread and
// taken by a watcher thread with sigwait, so the stop is requested outside
// a signal handler.
class Interrupts {
 public:
  Interrupts() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] { Watch(); });
  }
  ~Interrupts() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    pthread_kill(watcher_.native_handle(), SIGINT);
    watcher_.join();
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

  // A token for the input about to run.
  std::stop_token Begin() {
    std::lock_guard<std::mutex> lock(mu_);
    source_ = std::stop_source();
    running_ = true;
    return source_.get_token();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  // Whether Ctrl-C came at the prompt since the last call.
  bool TakeDiscard() { return discard_.exchange(false); }

 private:
  void Watch() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      if (running_) {
        source_.request_stop();
      } else {
        discard_ = true;
        static constexpr char kNote[] = "\n(interrupted; Ctrl-D quits)\n>>> ";
        [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, kNote, sizeof kNote - 1);
      }
    }
  }

  sigset_t set_;
  std::mutex mu_;
  std::stop_source source_;
  bool running_ = false;
  bool done_ = false;
  std::atomic<bool> discard_{false};
  std::thread watcher_;
};

class Session {
 public:
  Session(const Options& o, runtime::MemoryEngine& engine)
      : o_(o),
        engine_(engine),
        features_(o.fqn, EngineGetter(engine)),
        thread_(o.fqn, o.limits.MaxMemory ? o.limits.MaxMemory : sl::Heap::kDefaultBudget),
        names_(features_.Builtins()) {
    thread_.print = [](sl::Thread&, std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
    };
  }

  // Evaluates one input; false when it failed.
  bool Eval(const std::string& chunk) {
    auto is_predeclared = [this](std::string_view name) {
      for (const auto& [n, v] : names_)
        if (n == name) return true;
      return false;
    };
    sl::Dialect dialect;
    dialect.toplevel_control = true;
    dialect.global_reassign = true;
    ++inputs_;
    std::string name = "<input " + std::to_string(inputs_) + ">";
    bool expr = false;
    auto prog = sl::Program::Compile(name, std::string(kValueName) + " = " + chunk, is_predeclared,
                                     dialect);
    if (prog.ok() && !(*prog)->HasLoad()) {
      expr = true;
    } else {
      prog = sl::Program::Compile(name, chunk, is_predeclared, dialect);
    }
    if (!prog.ok()) return Report(prog.error().message());
    // The positions of an expression's first line are shifted by the prefix.
    size_t shift = expr ? std::string_view(kValueName).size() + 3 : 0;
    if ((*prog)->HasLoad()) return Report("fenra cannot load files");

    // The limits hold for each input: the step count starts again.
    features_.Attach(thread_, now_());
    thread_.ResetSteps();
    thread_.max_steps = o_.limits.MaxSteps;
    thread_.deadline.reset();
    if (o_.limits.Timeout.count() > 0) {
      thread_.deadline =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.limits.Timeout);
    }
    if (interrupts_) thread_.stop = interrupts_->Begin();
    sl::Program::InitResult init = (*prog)->Init(thread_, names_);
    if (interrupts_) interrupts_->End();
    programs_.push_back(*prog);
    // Globals bound before a failure stay bound, as in Python.
    if (init.globals) {
      for (const std::string& g : init.globals->names()) {
        std::optional<sl::Value> v = init.globals->Get(g);
        if (!v) continue;
        if (g == kValueName) {
          if (v->is_none()) continue;
          std::printf("%s\n", v->Repr().c_str());
          Bind("_", *v);
          continue;
        }
        Bind(g, *v);
      }
      globals_.push_back(std::move(init.globals));
    }
    std::fflush(stdout);
    bool ok = true;
    if (!init.error.empty()) {
      const sl::EvalErrorData* e = sl::AsEvalError(init.error);
      std::string msg = Unshift(e ? e->Backtrace() : init.error.message(), name, shift);
      std::string note = LimitNote(init.error, o_);
      ok = Report(note.empty() ? msg : msg + "\n" + note);
    }
    // Instructions of a failed input are dropped, as a failed execution's are.
    api::Slice<runtime::Instruction> list = features_.TakeInstructions();
    if (ok) ok = ShowAndApply(list);
    std::fflush(stdout);
    return ok;
  }

  void set_now(std::function<base::Time()> now) { now_ = std::move(now); }
  void set_interrupts(Interrupts* i) { interrupts_ = i; }

 private:
  // Binds a session global, replacing an earlier binding of the name.
  void Bind(const std::string& name, sl::Value v) {
    for (auto& [n, old] : names_) {
      if (n == name) {
        old = v;
        return;
      }
    }
    names_.emplace_back(name, v);
  }

  // Moves the columns of positions "NAME:1:C" in text back by `shift`.
  static std::string Unshift(const std::string& text, const std::string& name, size_t shift) {
    if (shift == 0) return text;
    std::string key = name + ":1:", out;
    size_t at = 0;
    for (size_t p; (p = text.find(key, at)) != std::string::npos;) {
      p += key.size();
      size_t end = p;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      out.append(text, at, p - at);
      size_t col = end > p ? std::stoul(text.substr(p, end - p)) : 0;
      out += std::to_string(col > shift ? col - shift : 1);
      at = end;
    }
    out.append(text, at);
    return out;
  }

  bool Report(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return false;
  }

  bool ShowAndApply(const api::Slice<runtime::Instruction>& list) {
    for (int64_t i = 0; i < list.len(); ++i) {
      std::string text = "instruction ";
      if (base::Status s = AppendInstruction(text, list[i]); !s.ok()) {
        return Report("instruction " + runtime::String(list[i].Operation) + " " + list[i].FQN +
                      ": " + s.error().message());
      }
      std::printf("%s\n", text.c_str());
    }
    if (base::Status s = runtime::ApplyInstructions(nullptr, list, &engine_); !s.ok()) {
      return Report(s.error().message());
    }
    return true;
  }

  const Options& o_;
  runtime::MemoryEngine& engine_;
  runtime::Session features_;  // the feature builtins and what they emit
  std::function<base::Time()> now_ = [] { return base::Time::Now(); };
  // Every input's program lives as long as the session: the functions it
  // defined run its code.
  std::vector<std::shared_ptr<const sl::Program>> programs_;
  // Holds every value of the session; destroyed after the globals tables
  // and before the programs.
  sl::Thread thread_;
  sl::Predeclared names_;
  std::vector<std::unique_ptr<sl::Globals>> globals_;
  int inputs_ = 0;
  Interrupts* interrupts_ = nullptr;
};

}  // namespace

int Repl(const std::vector<std::string>& args) {
  Options o;
  o.limits.Timeout = kDefaultTimeout;
  if (auto st =
          Parse("repl", args,
                {"--fqn", "--features", "--timestamp", "--timeout", "--max-steps", "--max-memory"},
                false, o)) {
    return *st;
  }
  runtime::MemoryEngine engine;
  if (base::Status s = SeedFromFile(o.features_path, engine); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  runtime::Init();
  Session session(o, engine);
  if (!o.timestamp.empty()) {
    base::Result<base::Time> t = ParseTimestamp("--timestamp", o.timestamp);
    if (!t.ok()) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return 1;
    }
    base::Time fixed = *t;
    session.set_now([fixed] { return fixed; });
  }

  bool interactive = isatty(STDIN_FILENO) == 1;
  std::optional<Interrupts> interrupts;
  if (interactive) session.set_interrupts(&interrupts.emplace());
  if (interactive) {
    std::printf(
        "fenra repl: feature builtins and modules loaded; a block ends at an empty line; "
        "Ctrl-D quits\n");
  }
  auto prompt = [&](bool more) {
    if (!interactive) return;
    std::fputs(more ? "... " : ">>> ", stdout);
    std::fflush(stdout);
  };
  std::string chunk, line;
  bool block = false;
  int failures = 0;
  auto run = [&]() {
    if (!session.Eval(chunk)) ++failures;
    chunk.clear();
    block = false;
  };
  prompt(false);
  for (LineRead r; (r = ReadLine(std::cin, line)) != LineRead::End;) {
    if (r == LineRead::TooLong) {
      std::fprintf(stderr, "input line longer than %zu MiB skipped\n", kMaxLineBytes >> 20);
      ++failures;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (interrupts && interrupts->TakeDiscard()) {
      chunk.clear();
      block = false;
    }
    if (chunk.empty() && Blank(line)) {
      prompt(false);
      continue;
    }
    if (block && Blank(line)) {
      run();
      prompt(false);
      continue;
    }
    if (!chunk.empty()) chunk += '\n';
    chunk += line;
    Scan s = ScanChunk(chunk);
    if (s.ends_colon) block = true;
    if (block || s.depth > 0 || s.in_string || s.ends_backslash) {
      prompt(true);
      continue;
    }
    run();
    prompt(false);
  }
  if (!chunk.empty()) run();
  if (interactive) std::printf("\n");
  // Through a pipe the status tells whether every input ran, like a script's.
  return !interactive && failures > 0 ? 1 : 0;
}

}  // namespace fenra::cli
