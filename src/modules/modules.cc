#include "modules/modules.h"

#include <mutex>

#include "modules/internal/builders.h"

namespace fenra::modules {

namespace sl = fenra::starlark;

void InstallUniverse(std::optional<sl::Value> now) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The order matters only in that time.now is replaced after the time
    // module exists; each module is built once and shared by every program.
    sl::Universe::Set("json", internal::JsonModule());
    sl::Universe::Set("time", internal::TimeModule(now));
    sl::Universe::Set("math", internal::MathModule());
    sl::Universe::Set("struct", internal::StructBuiltin());
    sl::Universe::Set("re", internal::ReModule());
    // Takes the place of the interpreter's own hash built-in.
    sl::Universe::Set("hash", internal::HashModule());
    sl::Universe::Set("geo", internal::GeoModule());
    sl::Universe::Set("bsoup", internal::BsoupModule());
    sl::Universe::Set("html", internal::HtmlBuiltin());
    sl::Universe::Set("base64", internal::Base64Module());
  });
}

}  // namespace fenra::modules
