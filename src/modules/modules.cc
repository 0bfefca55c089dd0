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
    (void)now;
    sl::Universe::Set("geo", internal::GeoModule());
    sl::Universe::Set("bsoup", internal::BsoupModule());
    sl::Universe::Set("html", internal::HtmlBuiltin());
  });
}

}  // namespace fenra::modules
