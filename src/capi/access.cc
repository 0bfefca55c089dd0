// Handle lookup errors shared by the record, list and header-map exports.
#include "capi/internal/access.h"

namespace fenra::capi {

base::Error HandleError(int64_t handle, Found found, std::string_view kind) {
  const char* why = "names no object";
  if (found == Found::Unregistered) why = "is not registered";
  if (found == Found::WrongKind) why = "names another kind of object";
  return base::Error(base::Format("no %.*s: handle %lld %s", static_cast<int>(kind.size()),
                                  kind.data(), static_cast<long long>(handle), why));
}

}  // namespace fenra::capi
