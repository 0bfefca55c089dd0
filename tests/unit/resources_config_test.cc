// Resolving a connector's configuration (ParseConfig, with fake cluster
// readers) and decoding it into settings records (Unmarshal).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "resources/config.h"
#include "resources/resources.h"

namespace fenra::resources {
namespace {

using namespace std::chrono_literals;

// SecretKeyRef stays unset, so the entry can resolve only through Value. Passing "" for the value
// therefore builds an entry with neither a value nor a secret.
ConfigVar Plain(std::string name, std::string value) {
  ConfigVar v;
  v.Name = std::move(name);
  v.Value = std::move(value);
  return v;
}

// Value is left at its default, so the secret is the entry's only source until a test sets Value
// itself. Optional is touched only when true; otherwise it keeps its default state.
ConfigVar FromSecret(std::string name, std::string secret, std::string key, bool optional = false) {
  ConfigVar v;
  v.Name = std::move(name);
  v.SecretKeyRef = SecretKeySelector();
  v.SecretKeyRef->Name = std::move(secret);
  v.SecretKeyRef->Key = std::move(key);
  if (optional) v.SecretKeyRef->Optional = true;
  return v;
}

// The fixed name and namespace are what make "_fqn" come out as "kafka.data" in the expectations,
// and "data" the namespace that secret reads must use. A missing list (nullopt) and an empty one
// stay distinct here, since both are tested.
DataConnector Connector(std::optional<std::vector<ConfigVar>> config) {
  DataConnector dc;
  dc.ObjectMeta.Name = "kafka";
  dc.ObjectMeta.Namespace = "data";
  dc.Spec.Config = std::move(config);
  return dc;
}

// Serves secrets from a fixed table and records the keys it was asked for.
class TableReader : public Reader {
 public:
  std::map<std::string, std::map<std::string, std::string>> secrets;  // by name
  // A member rather than a local in Get, so that a test can pass the same error to Is() and find
  // it as the cause of a failure.
  base::Error not_found = base::Error("not found");

  // The key is recorded before the lookup, so failed reads are counted too. Only keys_ is locked,
  // because reads may come from several threads; fill `secrets` before calling ParseConfig and
  // leave it alone while the call runs.
  base::Status Get(std::stop_token, const ObjectKey& key, Object& obj) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      keys_.push_back(key);
    }
    // The lookup ignores key.Namespace, so a wrong namespace would still find the secret. Tests
    // that care must check it through keys().
    auto it = secrets.find(key.Name);
    if (it == secrets.end()) return not_found;
    // A cast to a reference throws std::bad_cast when the caller hands over something other than a
    // Secret, so a wrong object type cannot go unnoticed.
    auto& secret = dynamic_cast<Secret&>(obj);
    secret.ObjectMeta.Name = key.Name;
    secret.Data = it->second;
    return {};
  }

  // Returns a copy taken under the lock. With concurrent reads the order is that of arrival, which
  // is not fixed, so compare sizes or sort before comparing several keys.
  std::vector<ObjectKey> keys() {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::vector<ObjectKey> keys_;
};

TEST(ParseConfig, ResolvesEntriesByTheRules) {
  struct Case {
    const char* name;
    std::optional<std::vector<ConfigVar>> config;
    ParsedConfig want;
    std::vector<std::string> reads;  // secret names read, in any order
  };
  std::vector<Case> cases = {
      {"no configuration list", std::nullopt, {{"_fqn", "kafka.data"}}, {}},
      {"an empty configuration list", std::vector<ConfigVar>{}, {{"_fqn", "kafka.data"}}, {}},
      {"plain values",
       std::vector<ConfigVar>{Plain("host", "h"), Plain("port", "9092")},
       {{"_fqn", "kafka.data"}, {"host", "h"}, {"port", "9092"}},
       {}},
      {"a value wins over its secret, which is not read",
       std::vector<ConfigVar>{[] {
         // Both sources are set on the one entry; the empty list of expected reads then proves
         // that the secret was skipped and not merely overridden.
         ConfigVar v = FromSecret("pw", "db", "password");
         v.Value = "inline";
         return v;
       }()},
       {{"_fqn", "kafka.data"}, {"pw", "inline"}},
       {}},
      {"a name with neither value nor secret gives no key",
       std::vector<ConfigVar>{Plain("empty", "")},
       {{"_fqn", "kafka.data"}},
       {}},
      {"an empty name is ignored, secret and all",
       std::vector<ConfigVar>{Plain("", "v"), FromSecret("", "db", "password")},
       {{"_fqn", "kafka.data"}},
       {}},
      {"an entry named _fqn replaces the name",
       std::vector<ConfigVar>{Plain("_fqn", "mine")},
       {{"_fqn", "mine"}},
       {}},
      {"secret values are Base64 text; the secret is read once for all its entries",
       std::vector<ConfigVar>{FromSecret("pw", "db", "password"), FromSecret("blob", "db", "bin"),
                              FromSecret("none", "db", "empty")},
       {{"_fqn", "kafka.data"}, {"pw", "aGk="}, {"blob", "AP8="}, {"none", ""}},
       {"db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableReader reader;
    // The length 2 is needed because the literal starts with a NUL byte and would otherwise become
    // an empty string. The bytes 00 FF encode to "AP8=", and "hi" encodes to "aGk=".
    reader.secrets["db"] = {{"password", "hi"}, {"bin", std::string("\0\xff", 2)}, {"empty", ""}};
    // Reader and connector are new for each case, so keys recorded by one case cannot leak into
    // the next one's expected reads.
    DataConnector dc = Connector(c.config);
    // The empty braces give a stop_token without a stop state, so no cancellation can come from
    // the caller here.
    base::Result<ParsedConfig> got = dc.ParseConfig({}, reader);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    std::vector<std::string> reads;
    for (const ObjectKey& k : reader.keys()) {
      EXPECT_EQ(k.Namespace, "data");  // always the connector's own namespace
      reads.push_back(k.Name);
    }
    // Each case expects at most one read, so arrival order cannot matter. A repeated read of "db"
    // would show up as a second element and fail the comparison.
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(ParseConfig, FailuresCarryTheExactMessages) {
  TableReader reader;
  // The secret exists but lacks the key "nope", which separates the missing-key failure from the
  // missing-secret one below.
  reader.secrets["db"] = {{"password", "hi"}};

  // A missing key fails even when the reference is marked optional.
  DataConnector missing_key =
      Connector(std::vector<ConfigVar>{FromSecret("pw", "db", "nope", true)});
  base::Result<ParsedConfig> r = missing_key.ParseConfig({}, reader);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "secret db does not have key nope");

  DataConnector missing_secret =
      Connector(std::vector<ConfigVar>{Plain("a", "b"), FromSecret("pw", "gone", "k", true)});
  // The plain entry "a" resolves, yet the whole call must fail: one unreadable secret leaves no
  // partial configuration, even with the reference marked optional.
  r = missing_secret.ParseConfig({}, reader);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to get secret gone: not found");
  // The read error stays reachable as the cause.
  EXPECT_TRUE(r.error().Is(reader.not_found));
}

// Blocks every read until `expected` reads are in flight at once, then
// answers each with a secret named after the key. Had the reads run one
// after another, none would ever see the others and all would fail. Counts
// the reads of each secret and the most reads in flight at once.
class BarrierReader : public Reader {
 public:
  // `expected` must not exceed the number of reads the caller can have in flight, nor the total it
  // makes. Otherwise the barrier never fills, and the reads fail after the deadline.
  explicit BarrierReader(int expected) : expected_(expected) {}

  base::Status Get(std::stop_token, const ObjectKey& key, Object& obj) override {
    std::unique_lock<std::mutex> lock(mu_);
    // arrived_ only grows, unlike in_flight_. Once it reaches expected_, later reads pass without
    // waiting, so the total number of reads need not be a multiple of the bound.
    arrived_++;
    reads_[key.Name]++;
    // The peak is updated in the same locked section as the count, so no overlap between two reads
    // can be missed.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    cv_.notify_all();
    // The deadline only keeps a broken implementation from hanging the test.
    bool together = cv_.wait_for(lock, 60s, [&] { return arrived_ >= expected_; });
    // The lock is held again here, and the count drops on both the success and the failure path.
    // It drops before Get returns, so a read started in this one's place cannot push the peak
    // above the real bound.
    in_flight_--;
    if (!together) return base::Error("reads did not run concurrently");
    lock.unlock();
    // The value equals the secret's own name, so an entry filled from the wrong secret would get
    // visibly wrong text.
    dynamic_cast<Secret&>(obj).Data = {{"k", key.Name}};
    return {};
  }

  std::map<std::string, int> reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }
  int max_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }

 private:
  std::map<std::string, int> reads_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  const int expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST(ParseConfig, ReadsSecretsConcurrentlyOnceEachWithinTheBound) {
  // Must be at least kMaxConcurrentSecretReads, or the BarrierReader below would wait for reads
  // that never come.
  constexpr int kSecrets = 48;
  std::vector<ConfigVar> config;
  for (int i = 0; i < kSecrets; i++) {
    std::string name = "s" + std::to_string(i);
    config.push_back(FromSecret("key" + std::to_string(i), name, "k"));
    // A second entry for every other secret: the secret is still read once.
    if (i % 2 == 0) config.push_back(FromSecret("again" + std::to_string(i), name, "k"));
    if (i % 3 == 0) config.push_back(Plain("plain" + std::to_string(i), "v"));
  }
  // The expected Base64 values, worked out from the secret names.
  TableReader table;
  for (int i = 0; i < kSecrets; i++) {
    std::string name = "s" + std::to_string(i);
    table.secrets[name] = {{"k", name}};
  }
  // This run has no barrier and supplies the reference result. Connector takes its argument by
  // value, so `config` is copied and can be used again for the second run.
  base::Result<ParsedConfig> expected = Connector(config).ParseConfig({}, table);
  ASSERT_TRUE(expected.ok());
  // keys() keeps repeats, so a size of exactly 48 rules out a second read for the "again" entries.
  EXPECT_EQ(table.keys().size(), static_cast<size_t>(kSecrets));

  // The reads run together, as many as the bound allows and no more.
  BarrierReader reader(kMaxConcurrentSecretReads);
  base::Result<ParsedConfig> got = Connector(config).ParseConfig({}, reader);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // One for "_fqn", 48 "key" entries, 24 "again" entries for even i, and 16 "plain" entries for
  // multiples of 3, with (48 + 2) / 3 rounding up: 89 in all.
  EXPECT_EQ(got->size(), 1u + kSecrets + kSecrets / 2 + (kSecrets + 2) / 3);
  EXPECT_EQ(*got, *expected);
  // Checked against a literal because the comparison above sets two ParseConfig results side by
  // side, and an encoding mistake common to both would pass it.
  EXPECT_EQ(got->at("key10"), "czEw");  // Base64 of "s10"
  EXPECT_EQ(got->at("again10"), "czEw");
  std::map<std::string, int> reads = reader.reads();
  EXPECT_EQ(reads.size(), static_cast<size_t>(kSecrets));
  for (const auto& [name, n] : reads) EXPECT_EQ(n, 1) << name;
  // The barrier already forces the peak up to the bound; equality also catches a peak above it.
  EXPECT_EQ(reader.max_in_flight(), kMaxConcurrentSecretReads);
}

// One secret ("bad") fails at once; every other read waits until it is asked
// to stop, then records that it saw the request.
class CancelReader : public Reader {
 public:
  // Atomic because Get runs on several threads at once and the tests read or poll these counters
  // without a lock.
  std::atomic<int> started{0};
  std::atomic<int> saw_stop{0};
  std::atomic<int> finished{0};
  base::Error boom = base::Error("boom");

  // Every path returns an error, so the object is never filled and its parameter stays unnamed.
  base::Status Get(std::stop_token stop, const ObjectKey& key, Object&) override {
    started++;
    base::Status result;
    if (key.Name == "bad") {
      result = boom;
    } else {
      std::mutex mu;
      // The _any variant is needed because std::condition_variable has no wait that takes a
      // stop_token.
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(mu);
      // Waits for the stop request; the deadline only keeps a broken implementation from hanging.
      cv.wait_for(lock, stop, 60s, [] { return false; });
      if (stop.stop_requested()) saw_stop++;
      result = base::Error("context canceled");
    }
    // Counted as the last step, so a finished count equal to the started count means no read is
    // still waiting inside Get.
    finished++;
    return result;
  }
};

TEST(ParseConfig, FirstFailureCancelsTheRestAndNoTaskOutlivesTheCall) {
  // 32 entries over six slow secrets and one failing one: seven reads, all
  // within the bound, so every read is in flight when the failure comes.
  std::vector<ConfigVar> config;
  // Folds the entry index onto six names: i = 0, 6, 12 and so on all refer to "slow0".
  auto slow = [](int i) { return "slow" + std::to_string(i % 6); };
  for (int i = 0; i < 16; i++) config.push_back(FromSecret("k" + std::to_string(i), slow(i), "k"));
  // Placed between the slow entries, so the failure is neither the first nor the last entry of the
  // list.
  config.push_back(FromSecret("bad", "bad", "k"));
  for (int i = 16; i < 32; i++) config.push_back(FromSecret("k" + std::to_string(i), slow(i), "k"));

  CancelReader reader;
  base::Result<ParsedConfig> r = Connector(config).ParseConfig({}, reader);
  ASSERT_FALSE(r.ok());
  // The error must be the one that set off the cancellation, not a "context canceled" from a slow
  // read that it stopped.
  EXPECT_EQ(r.error().message(), "failed to get secret bad: boom");
  EXPECT_TRUE(r.error().Is(reader.boom));
  // Every read ended before the call returned, and every slow one was asked to stop.
  EXPECT_EQ(reader.started.load(), 7);
  EXPECT_EQ(reader.finished.load(), 7);
  EXPECT_EQ(reader.saw_stop.load(), 6);
}

TEST(ParseConfig, CallerCancellationReachesTheReads) {
  std::vector<ConfigVar> config;
  // Eight distinct secrets and none named "bad", so apart from the deadline only the caller's
  // token can end these reads.
  for (int i = 0; i < 8; i++) {
    config.push_back(FromSecret("k" + std::to_string(i), "slow" + std::to_string(i), "k"));
  }

  // Cancelled before the call: every read sees the request.
  CancelReader before;
  std::stop_source cancelled;
  cancelled.request_stop();
  base::Result<ParsedConfig> r = Connector(config).ParseConfig(cancelled.get_token(), before);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 is a prefix test. Which of the eight reads gets reported is not fixed,
  // so the secret's number is left out of the check.
  EXPECT_EQ(r.error().message().rfind("failed to get secret slow", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find(": context canceled"), std::string::npos);
  // All eight reads start although the stop was requested earlier; ParseConfig passes the request
  // on instead of returning before any read.
  EXPECT_EQ(before.saw_stop.load(), 8);

  // Cancelled while the reads are in flight, from another thread.
  CancelReader during;
  // Declared before the thread that captures it, so it is destroyed after the jthread's destructor
  // has joined. `during` is covered by the same order.
  std::stop_source caller;
  // Spins until all eight reads have started, so the request arrives while they wait. This needs a
  // concurrency bound of at least 8.
  std::jthread canceller([&] {
    while (during.started.load() < 8) std::this_thread::yield();
    caller.request_stop();
  });
  r = Connector(config).ParseConfig(caller.get_token(), during);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(during.finished.load(), 8);
  EXPECT_EQ(during.saw_stop.load(), 8);
}

// Unmarshal ------------------------------------------------------------------

struct Settings {
  std::string Host;
  int32_t Port = 0;
  int8_t Small = 0;
  uint16_t Count = 0;
  int64_t Big = 0;
  uint64_t Huge = 0;
  bool Enabled = false;
  double Ratio = 0;
  float Ratio32 = 0;
  Duration Timeout{0};
  Time Start;
  std::vector<std::string> Brokers;
  std::vector<int> Ports;
  std::vector<Duration> Backoff;
  std::optional<boost::urls::url> Registry;
  boost::urls::url ByValue;
  std::string BootstrapServers;

  // Each pair gives the field's name first, then the key to match in its place.
  static constexpr DecodeName kDecodeNames[] = {{"BootstrapServers", "bootstrap.servers"}};
};
// Boost.Describe sees only the members listed here, so a new field in the struct must be added to
// this list as well.
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (Host, Port, Small, Count, Big, Huge, Enabled, Ratio, Ratio32, Timeout, Start,
                       Brokers, Ports, Backoff, Registry, ByValue, BootstrapServers))

TEST(Unmarshal, ConvertsTextsIntoEachFieldType) {
  struct Case {
    std::string key;
    std::string text;
    std::function<void(const Settings&)> check;
  };
  // Some expected values worked out: a leading 0 means octal, so "017" is 8 + 7 = 15; "0x1p-2" is
  // 1 × 2^-2 = 0.25; "1h1.5s" is 3600 s + 1.5 s = 3601500 ms; 01:00 at offset +01:00 is midnight
  // UTC.
  std::vector<Case> cases = {
      {"Host", "h:1", [](const Settings& s) { EXPECT_EQ(s.Host, "h:1"); }},
      {"Port", "8080", [](const Settings& s) { EXPECT_EQ(s.Port, 8080); }},
      {"Port", "0x1F", [](const Settings& s) { EXPECT_EQ(s.Port, 31); }},
      {"Port", "0o17", [](const Settings& s) { EXPECT_EQ(s.Port, 15); }},
      {"Port", "017", [](const Settings& s) { EXPECT_EQ(s.Port, 15); }},
      {"Port", "0b101", [](const Settings& s) { EXPECT_EQ(s.Port, 5); }},
      {"Port", "-1_000", [](const Settings& s) { EXPECT_EQ(s.Port, -1000); }},
      {"Port", "+7", [](const Settings& s) { EXPECT_EQ(s.Port, 7); }},
      {"Port", "", [](const Settings& s) { EXPECT_EQ(s.Port, 0); }},
      {"Small", "-128", [](const Settings& s) { EXPECT_EQ(s.Small, -128); }},
      {"Count", "65535", [](const Settings& s) { EXPECT_EQ(s.Count, 65535); }},
      {"Big", "-9223372036854775808",
       [](const Settings& s) { EXPECT_EQ(s.Big, std::numeric_limits<int64_t>::min()); }},
      {"Huge", "0xffffffffffffffff",
       [](const Settings& s) { EXPECT_EQ(s.Huge, std::numeric_limits<uint64_t>::max()); }},
      {"Enabled", "true", [](const Settings& s) { EXPECT_TRUE(s.Enabled); }},
      {"Enabled", "True", [](const Settings& s) { EXPECT_TRUE(s.Enabled); }},
      {"Enabled", "TRUE", [](const Settings& s) { EXPECT_TRUE(s.Enabled); }},
      {"Enabled", "t", [](const Settings& s) { EXPECT_TRUE(s.Enabled); }},
      {"Enabled", "1", [](const Settings& s) { EXPECT_TRUE(s.Enabled); }},
      {"Ratio", "1.5", [](const Settings& s) { EXPECT_EQ(s.Ratio, 1.5); }},
      {"Ratio", "-2e3", [](const Settings& s) { EXPECT_EQ(s.Ratio, -2000); }},
      {"Ratio", "0x1p-2", [](const Settings& s) { EXPECT_EQ(s.Ratio, 0.25); }},
      {"Ratio", ".5", [](const Settings& s) { EXPECT_EQ(s.Ratio, 0.5); }},
      {"Ratio", "1_000.5", [](const Settings& s) { EXPECT_EQ(s.Ratio, 1000.5); }},
      {"Ratio", "-Inf", [](const Settings& s) { EXPECT_TRUE(std::isinf(s.Ratio) && s.Ratio < 0); }},
      {"Ratio", "1e-400", [](const Settings& s) { EXPECT_EQ(s.Ratio, 0); }},
      {"Ratio32", "0.1", [](const Settings& s) { EXPECT_EQ(s.Ratio32, 0.1f); }},
      {"Timeout", "90s", [](const Settings& s) { EXPECT_EQ(s.Timeout, 90s); }},
      {"Timeout", "0", [](const Settings& s) { EXPECT_EQ(s.Timeout, 0s); }},
      {"Timeout", "1h1.5s", [](const Settings& s) { EXPECT_EQ(s.Timeout, 3601500ms); }},
      {"Start", "2024-01-01T01:00:00+01:00",
       [](const Settings& s) { EXPECT_EQ(s.Start.UnixSeconds(), 1704067200); }},
      {"Brokers", "a,b,,c",
       [](const Settings& s) {
         EXPECT_EQ(s.Brokers, (std::vector<std::string>{"a", "b", "", "c"}));
       }},
      {"Brokers", "", [](const Settings& s) { EXPECT_TRUE(s.Brokers.empty()); }},
      {"Brokers", " a , b",
       [](const Settings& s) {
         EXPECT_EQ(s.Brokers, (std::vector<std::string>{" a ", " b"}));
       }},
      {"Ports", "1,2,0x10",
       [](const Settings& s) {
         EXPECT_EQ(s.Ports, (std::vector<int>{1, 2, 16}));
       }},
      {"Backoff", "1s,2m",
       [](const Settings& s) {
         EXPECT_EQ(s.Backoff, (std::vector<Duration>{1s, 2min}));
       }},
      {"Registry", "https://reg.example:8081/p?q=1",
       [](const Settings& s) {
         // ASSERT_TRUE leaves only this lambda, which is enough to keep the lines below from
         // dereferencing an empty optional.
         ASSERT_TRUE(s.Registry.has_value());
         EXPECT_EQ(s.Registry->host(), "reg.example");
         EXPECT_EQ(s.Registry->port(), "8081");
         EXPECT_EQ(s.Registry->path(), "/p");
       }},
      {"Registry", "/relative/ref",
       [](const Settings& s) { EXPECT_EQ(s.Registry->buffer(), "/relative/ref"); }},
      // Keys match field names without regard to case.
      {"HOST", "upper", [](const Settings& s) { EXPECT_EQ(s.Host, "upper"); }},
      {"ratio32", "2", [](const Settings& s) { EXPECT_EQ(s.Ratio32, 2.0f); }},
      // A declared decode name replaces the field's own name.
      {"bootstrap.servers", "b:9092",
       [](const Settings& s) { EXPECT_EQ(s.BootstrapServers, "b:9092"); }},
      {"BOOTSTRAP.Servers", "b:9093",
       [](const Settings& s) { EXPECT_EQ(s.BootstrapServers, "b:9093"); }},
      {"BootstrapServers", "ignored",
       [](const Settings& s) { EXPECT_EQ(s.BootstrapServers, "before"); }},
      {"_fqn", "kafka.data", [](const Settings& s) { EXPECT_EQ(s.Host, "before"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.text);
    Settings s;
    // A marker value shows whether a field was written at all: the keys "_fqn" and
    // "BootstrapServers" match no field, and must leave it in place without causing an error.
    s.Host = "before";
    s.BootstrapServers = "before";
    s.Enabled = true;
    // Starting from a filled list shows that decoding replaces and does not append: "a,b,,c" must
    // give four items without "old", and "" must clear it.
    s.Brokers = {"old"};
    const ParsedConfig config{{c.key, c.text}};
    base::Status st = Unmarshal(config, &s);
    ASSERT_TRUE(st.ok()) << st.error().message();
    c.check(s);
  }
  // The empty text and the false spellings give false.
  for (const char* f : {"", "0", "f", "F", "false", "False", "FALSE"}) {
    // Starts out true, so the false can only come from decoding.
    Settings s;
    s.Enabled = true;
    ASSERT_TRUE(Unmarshal(ParsedConfig{{"Enabled", f}}, &s).ok());
    EXPECT_FALSE(s.Enabled) << f;
  }
}

TEST(Unmarshal, RefusesTextsThatDoNotConvert) {
  struct Case {
    const char* key;
    const char* text;
    const char* field;  // how the failure names the field
  };
  // The range cases sit just past the limits: 128 for int8 (127), 65536 for uint16 (65535), 1e39
  // for float (about 3.4e38). "08" is read as octal, where 8 is no digit, and "1s," leaves an
  // empty second item that is no duration.
  std::vector<Case> cases = {
      {"Port", "abc", "Port"},
      {"Port", "99999999999", "Port"},
      {"Port", "1__0", "Port"},
      {"Port", "08", "Port"},
      {"Port", "0x", "Port"},
      {"Small", "128", "Small"},
      {"Small", "-129", "Small"},
      {"Count", "-1", "Count"},
      {"Count", "65536", "Count"},
      {"Big", "9223372036854775808", "Big"},
      {"Huge", "18446744073709551616", "Huge"},
      {"Enabled", "yes", "Enabled"},
      {"Ratio", "1.2.3", "Ratio"},
      {"Ratio", "0x1.8", "Ratio"},
      {"Ratio", "1e400", "Ratio"},
      {"Ratio", " 1", "Ratio"},
      {"Ratio32", "1e39", "Ratio32"},
      {"Timeout", "5", "Timeout"},
      {"Timeout", "1x", "Timeout"},
      {"Start", "2024-01-01T00:00:00", "Start"},
      {"Ports", "1,x,3", "Ports[1]"},
      {"Backoff", "1s,", "Backoff[1]"},
      {"Registry", "http://bad host/", "Registry"},
      {"ByValue", "https://x.example/", "ByValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.text);
    Settings s;
    base::Status st = Unmarshal(ParsedConfig{{c.key, c.text}}, &s);
    ASSERT_FALSE(st.ok());
    // The pointer cast yields null when the error carries no data or data of another type, which
    // the next assertion turns into a plain test failure.
    auto* errors = dynamic_cast<const DecodeErrors*>(st.error().data());
    ASSERT_NE(errors, nullptr);
    ASSERT_EQ(errors->errors.size(), 1u);
    EXPECT_EQ(errors->errors[0].field, c.field);
    EXPECT_NE(st.error().message().find(std::string("* ") + c.field + ": "), std::string::npos)
        << st.error().message();
  }
}

TEST(Unmarshal, ReportsEveryFailedFieldInOneError) {
  Settings s;
  s.Port = 1;
  // Four of the six fields fail, but "1,a,b" contributes one error for each bad item, at indexes 1
  // and 2, which makes five. "Host" and "Ratio" decode.
  const ParsedConfig config{{"Port", "abc"},  {"Enabled", "maybe"}, {"Host", "ok"},
                            {"Timeout", "7"}, {"Ports", "1,a,b"},   {"Ratio", "2.5"}};
  // A copy to compare with at the end, showing that decoding leaves its input unchanged.
  const ParsedConfig before = config;
  base::Status st = Unmarshal(config, &s);
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().message();
  EXPECT_EQ(msg.rfind("5 errors decoding:\n", 0), 0u) << msg;
  auto* errors = dynamic_cast<const DecodeErrors*>(st.error().data());
  ASSERT_NE(errors, nullptr);
  std::vector<std::string> fields;
  for (const FieldError& e : errors->errors) {
    fields.push_back(e.field);
    EXPECT_FALSE(e.cause.message().empty());
    EXPECT_NE(msg.find(e.cause.message()), std::string::npos);
  }
  // The expected order follows the declaration of the fields in Settings, with list items in index
  // order.
  EXPECT_EQ(fields,
            (std::vector<std::string>{"Port", "Enabled", "Timeout", "Ports[1]", "Ports[2]"}));
  // Fields that decoded keep their new values; failed ones keep their old.
  EXPECT_EQ(s.Host, "ok");
  EXPECT_EQ(s.Ratio, 2.5);
  EXPECT_EQ(s.Port, 1);
  // The first item, "1", is valid, yet it is not stored: a list with a failed item leaves the
  // field as it was.
  EXPECT_TRUE(s.Ports.empty());
  EXPECT_EQ(config, before);
}

struct OptionalSettings {
  std::optional<int32_t> Port;
  std::optional<bool> Enabled;
  std::optional<std::string> Host;
  std::optional<Duration> Timeout;
  std::optional<std::vector<int>> Ports;
  std::optional<int8_t> Small;
  // A type with no conversion from text, present so that the refusal's wording can be checked. It
  // has to be described below to be reached at all.
  std::map<std::string, int> Table;
};
BOOST_DESCRIBE_STRUCT(OptionalSettings, (), (Port, Enabled, Host, Timeout, Ports, Small, Table))

TEST(Unmarshal, FillsOptionalFieldsAndNamesTypesAsWritten) {
  OptionalSettings s;
  s.Host = "kept";
  ASSERT_TRUE(Unmarshal(ParsedConfig{{"port", "0x10"},
                                     {"Enabled", "false"},
                                     {"Timeout", "90s"},
                                     {"Ports", "1,2"}},
                        &s)
                  .ok());
  // Comparing an optional with a plain value is false when the optional is empty, so these checks
  // also prove that the field was set.
  EXPECT_EQ(s.Port, 16);
  EXPECT_EQ(s.Enabled, false);  // set, and false: not absent
  EXPECT_EQ(s.Host, "kept");    // no key: left as it was
  EXPECT_EQ(s.Timeout, Duration(90 * 1000000000LL));
  EXPECT_EQ(s.Ports, (std::vector<int>{1, 2}));
  EXPECT_FALSE(s.Small.has_value());

  OptionalSettings bad;
  base::Status st = Unmarshal(ParsedConfig{{"Small", "300"}, {"Table", "a=1"}, {"Ports", "x"}}, &bad);
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().message();
  // A failed conversion leaves the optional empty; it must not hold a default such as 0 or an
  // empty list.
  EXPECT_FALSE(bad.Small.has_value());
  EXPECT_FALSE(bad.Ports.has_value());
  EXPECT_NE(msg.find("* Small: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("* Ports[0]: "), std::string::npos) << msg;
  // The type is expected with its default template arguments spelled out and const after the type
  // it applies to.
  EXPECT_NE(msg.find("field of type std::map<std::string, int, std::less<std::string>, "
                     "std::allocator<std::pair<std::string const, int>>>"),
            std::string::npos)
      << msg;
  // Wrapping the literal in std::string compares characters; two C strings under EXPECT_EQ would
  // compare addresses.
  EXPECT_EQ(FieldTypeOf<std::optional<int8_t>>().name, std::string("optional int8"));
  EXPECT_EQ(FieldTypeOf<std::optional<std::vector<bool>>>().name,
            std::string("optional list of bool"));
  EXPECT_EQ(FieldTypeOf<boost::urls::url>().name, std::string("boost::urls::url"));
}

TEST(Unmarshal, NullTargetIsRefused) {
  // The cast gives the null pointer a record type, from which the call can deduce Settings.
  base::Status st = Unmarshal(ParsedConfig{{"Port", "1"}}, static_cast<Settings*>(nullptr));
  ASSERT_FALSE(st.ok());
  // The refusal concerns the call and not a field, so it carries no DecodeErrors for callers to
  // walk through.
  EXPECT_EQ(dynamic_cast<const DecodeErrors*>(st.error().data()), nullptr);
}

TEST(Unmarshal, UrlStepAppliesOnlyToTextIntoAUrlReference) {
  const FieldType& ref = FieldTypeOf<std::optional<boost::urls::url>>();
  const FieldType& by_value = FieldTypeOf<boost::urls::url>();
  const FieldType& text = FieldTypeOf<std::string>();

  base::Result<std::any> r = stringToURLHookFunc(typeid(std::string), ref, std::string("a://b/c"));
  ASSERT_TRUE(r.ok());
  // any_cast throws unless the type matches exactly, so this also checks that the step yields the
  // optional the field holds, not a bare url.
  auto url = std::any_cast<std::optional<boost::urls::url>>(*r);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "a");

  // Anything else passes through unchanged.
  r = stringToURLHookFunc(typeid(std::string), by_value, std::string("a://b"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::any_cast<std::string>(*r), "a://b");
  r = stringToURLHookFunc(typeid(std::string), text, std::string("a://b"));
  EXPECT_EQ(std::any_cast<std::string>(*r), "a://b");
  // The target is right but the source is an int, so the source type alone is enough to skip the
  // step.
  r = stringToURLHookFunc(typeid(int), ref, 5);
  EXPECT_EQ(std::any_cast<int>(*r), 5);

  // The bracket of the IPv6 host is never closed, so parsing fails and the step reports an error
  // instead of passing the text through.
  r = stringToURLHookFunc(typeid(std::string), ref, std::string("http://[::1"));
  EXPECT_FALSE(r.ok());

  EXPECT_EQ(FieldTypeOf<std::vector<int16_t>>().kind, FieldKind::kList);
  EXPECT_STREQ(FieldTypeOf<std::vector<int16_t>>().name, "list of int16");
  EXPECT_EQ(FieldTypeOf<Duration>().kind, FieldKind::kDuration);
}

}  // namespace
}  // namespace fenra::resources
