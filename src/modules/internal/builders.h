// Builders of the universal modules, one per module file. Each returns a
// frozen value in the immortal heap.
#ifndef FENRA_MODULES_INTERNAL_BUILDERS_H_
#define FENRA_MODULES_INTERNAL_BUILDERS_H_

#include "starlark/starlark.h"

namespace fenra::modules::internal {

// The geo module: points, lines, polygons, within and GeoJSON.
starlark::Value GeoModule();
// The bsoup module: parseHtml and BeautifulSoup-style navigation.
starlark::Value BsoupModule();
// The html builtin: a jQuery-style selection over a parsed document.
starlark::Value HtmlBuiltin();

}  // namespace fenra::modules::internal

#endif  // FENRA_MODULES_INTERNAL_BUILDERS_H_
