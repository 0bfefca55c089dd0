// JSON text decoded as json.decode decodes it, for modules that read JSON
// documents of their own (geo.parseGeoJSON), so that a document means the
// same to them as to json.decode.
#ifndef FENRA_MODULES_INTERNAL_JSON_DECODE_H_
#define FENRA_MODULES_INTERNAL_JSON_DECODE_H_

#include <string_view>

#include "starlark/starlark.h"

namespace fenra::modules::internal {

// Decodes text into new Starlark values: objects become dicts, arrays lists,
// integers exact ints, other numbers floats. Errors begin with `fn` and give
// the position of the fault.
starlark::Result<starlark::Value> DecodeJson(starlark::Thread& t, std::string_view fn,
                                             std::string_view text);

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_JSON_DECODE_H_
