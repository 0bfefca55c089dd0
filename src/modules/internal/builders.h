// Builders of the universal modules, one per module file. Each returns a
// frozen value in the immortal heap.
#ifndef FENRA_MODULES_INTERNAL_BUILDERS_H_
#define FENRA_MODULES_INTERNAL_BUILDERS_H_

#include <optional>

#include "starlark/starlark.h"

namespace fenra::modules::internal {

// The json module: encode, decode, indent.
starlark::Value JsonModule();
// The time module; `now`, when given, takes the place of its wall-clock `now`.
starlark::Value TimeModule(std::optional<starlark::Value> now);
// The math module: functions over floats and the constants e and pi.
starlark::Value MathModule();
// The struct builtin: keyword arguments to a record of type "struct".
starlark::Value StructBuiltin();
// The re module: RE2 regular expressions with a Python-like interface.
starlark::Value ReModule();
// The hash module: md5, sha1 and sha256 hex digests.
starlark::Value HashModule();
// The geo module: points, lines, polygons, within and GeoJSON.
starlark::Value GeoModule();
// The bsoup module: parseHtml and BeautifulSoup-style navigation.
starlark::Value BsoupModule();
// The html builtin: a jQuery-style selection over a parsed document.
starlark::Value HtmlBuiltin();
// The base64 module: encode and decode in four alphabets.
starlark::Value Base64Module();

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_BUILDERS_H_
