// The host request bridge: requests whose feature reads are answered by a
// host callable and whose logs go to standard output.
#ifndef FENRA_CAPI_INTERNAL_BRIDGE_H_
#define FENRA_CAPI_INTERNAL_BRIDGE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/base.h"
#include "base/log.h"
#include "capi/internal/records.h"
#include "runtime/runtime.h"

namespace fenra::capi {

// Answers one feature read for the host: (fqn, entity id, the time as RFC 3339
// to the second, a fresh PyVal to fill) -> "" for success, else the error's
// message.
using PyDepGetter =
    std::function<std::string(std::string_view fqn, std::string_view entity_id,
                              std::string_view timestamp, const std::shared_ptr<PyVal>& val)>;

// A request whose payload is the decoded JSON text, whose logger writes to
// standard output and whose feature reads go to `getter`. Fails with "failed
// to unmarshal payload: ..." for bad JSON.
base::Result<std::shared_ptr<runtime::ExecRequest>> PyExecReq(std::string_view payload,
                                                              PyDepGetter getter);

// The logger of requests made by PyExecReq: one line per record on the
// process's standard output, no name, verbosity 0.
base::Logger StdoutLogger();

}  // namespace fenra::capi

#endif  // FENRA_CAPI_INTERNAL_BRIDGE_H_
