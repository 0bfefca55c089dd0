// HTML through bsoup.parseHtml and html() in a program, walking the tree and
// running a CSS selector. Input: HTML, a line "#selector", then the selector.
#include "api/api.h"
#include "fuzz/fuzz.h"
#include "runtime/runtime.h"

namespace {

// One runtime serves every input, so the handler takes both the document and the selector from the
// payload instead of having them built into the program.
const fenra::runtime::Runtime& Parser() {
  static const std::shared_ptr<const fenra::runtime::Runtime> rt = [] {
    auto r = fenra::runtime::New(R"(
def walk(node, depth, out):
    out.append(str(node))
    out.append(node.attrs())
    if depth < 64:
        for c in node.contents():
            walk(c, depth + 1, out)

def handler(payload, **kw):
    doc, sel = payload
    soup = bsoup.parseHtml(doc)
    out = [soup.get_text("|", True), len(soup.find_all(limit = 50))]
    first = soup.find()
    if first != None:
        out.append([first.parent(), first.next_sibling(), first.prev_sibling(), first.child()])
    page = html(doc)
    out.append(page.find("*").len())
    found = page.find(sel)
    out.append([found.len(), found.text(), found.get(0), found.get(-1), found.attr("id")])
    out.append([found.parent().len(), found.children().len(), found.siblings().len(),
                found.parents_until(sel).len(), found.has(sel).len(), found.filter(sel).len(),
                found.contents().len(), found.first().len(), found.eq(1).len()])
    return str(out)
)",
                                 "f.ns");
    // Traps if the fixed program fails to compile, before r is dereferenced.
    fenra::fuzz::Check(r.ok());
    return *r;
  }();
  return *rt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fenra;
  // For example, "<b>x</b>\n#selector\nb" gives doc "<b>x</b>" and sel "b"; without the separator
  // line, the whole input is doc and sel is empty.
  auto [doc, sel] = fuzz::Split(fuzz::Text(data, size), "\n#selector\n");
  api::List parts;
  // The handler unpacks the payload as doc, sel, so the list must hold exactly these two strings
  // in this order.
  parts.Append(api::Any::String(std::string(doc)));
  // An empty selector becomes "p", so plain HTML inputs still exercise the selector calls.
  parts.Append(api::Any::String(std::string(sel.empty() ? "p" : sel)));
  runtime::ExecRequest req;
  req.EntityID = "e";
  req.Payload = api::Any::FromList(parts);
  req.Limits.MaxMemory = size_t{256} << 20;
  req.Limits.MaxSteps = 1000000;
  auto resp = Parser().Exec(req);
  // A failed execution, such as one from a malformed selector, is an accepted outcome and is only
  // reported.
  fuzz::Report("exec", resp.ok() ? (*resp)->Value.string_value() : resp.error().message());
  return 0;
}
