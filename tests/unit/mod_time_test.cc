// The time module's interface to the runtime: script time and duration values
// made and read from C++, and the replacement of the module's `now`.
#include <gtest/gtest.h>

#include "base/duration.h"
#include "base/time.h"
#include "modules/internal/builders.h"
#include "modules/modules.h"

namespace fenra::modules {
namespace {

namespace sl = fenra::starlark;

TEST(TimeModule, TimesAndDurationsCrossBothWays) {
  sl::Thread thread("test");
  base::Result<base::Location> paris = base::LoadLocation("Europe/Paris");
  ASSERT_TRUE(paris.ok());
  // This instant is 05:06:07 UTC on 4 March 2021. Paris is one hour ahead in winter, hence
  // 06:06:07 and CET below; the 5 is nanoseconds and shows up as the last digit of the fraction.
  base::Time t = base::Time::FromUnix(1614834367, 5, paris.value());
  sl::Value v = NewTime(thread.heap(), t);
  EXPECT_EQ(v.TypeName(), "time.time");
  EXPECT_EQ(v.Str(), "2021-03-04 06:06:07.000000005 +0100 CET");
  const base::Time* back = AsTime(v);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->location(), paris.value());

  sl::Value d = NewDuration(thread.heap(), 90 * base::kMinute);
  EXPECT_EQ(d.TypeName(), "time.duration");
  EXPECT_EQ(d.Str(), "1h30m0s");
  // AsDuration returns an optional, while AsTime above returns a pointer that is null for other
  // values.
  EXPECT_EQ(AsDuration(d), 90 * base::kMinute);

  // Neither reads another kind of value.
  for (sl::Value other : {sl::Value::Int(5), sl::MakeString(thread, "2021"), sl::Value(), d}) {
    EXPECT_EQ(AsTime(other), nullptr) << other.Repr();
  }
  // Each of the two lists holds the other type's value, d above and v here, so a time is not read
  // as a duration or the reverse.
  for (sl::Value other : {sl::Value::Int(5), sl::MakeString(thread, "1s"), sl::Value(), v}) {
    EXPECT_EQ(AsDuration(other), std::nullopt) << other.Repr();
  }
}

// Returns the zero time, which a running clock would not give, so a call that reaches this
// function can be told from the module's own now.
sl::Result<sl::Value> FixedNow(sl::Thread& t, const sl::Builtin&, sl::Args) {
  return NewTime(t.heap(), base::Time());
}

TEST(TimeModule, NowCanBeReplaced) {
  // The builtin lives on the immortal heap, so it does not depend on the thread that is created
  // further down.
  sl::Builtin* now = sl::NewBuiltin(sl::ImmortalHeap(), "now", FixedNow);
  now->Freeze();
  sl::Value replaced = internal::TimeModule(now);
  sl::Value plain = internal::TimeModule(std::nullopt);
  ASSERT_TRUE(replaced.is(sl::ObjKind::Module));
  ASSERT_TRUE(plain.is(sl::ObjKind::Module));
  EXPECT_TRUE(replaced.object()->frozen());
  std::optional<sl::Value> member = replaced.as<sl::Module>()->Member("now");
  ASSERT_TRUE(member.has_value());
  // Identical checks that the member is this very builtin, not one that behaves like it.
  EXPECT_TRUE(member->Identical(sl::Value(now)));
  std::optional<sl::Value> own = plain.as<sl::Module>()->Member("now");
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->Identical(sl::Value(now)));

  sl::Thread thread("test");
  sl::Result<sl::Value> got = sl::Call(thread, *member, {});
  ASSERT_TRUE(got.ok());
  ASSERT_NE(AsTime(got.value()), nullptr);
  EXPECT_TRUE(AsTime(got.value())->IsZero());
  got = sl::Call(thread, *own, {});
  ASSERT_TRUE(got.ok());
  ASSERT_NE(AsTime(got.value()), nullptr);
  // The module built without a replacement still reads the real clock.
  EXPECT_GT(AsTime(got.value())->Year(), 2020);
}

}  // namespace
}  // namespace fenra::modules
