// The methods of bytes values.
#include "starlark/eval/builtins.h"

namespace fenra::starlark::internal {

namespace {

// b.elems(): an iterable of the byte values, as ints.
Result<Value> Elems(Thread& t, const Builtin& self, Args args) {
  FENRA_RETURN_IF_ERROR(UnpackPositional("elems", args, 0, {}));
  return NewElemsIterable(t, self.receiver(), ElemsMode::Elems);
}

// The table, sorted by name.
constexpr MethodDef kMethods[] = {
    {"elems", Elems},
};

}  // namespace

std::span<const MethodDef> BytesMethods() { return kMethods; }

}  // namespace fenra::starlark::internal
