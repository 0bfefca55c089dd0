/* A C host of the installed library: embeds Python (which supplies the Python
 * C API the library resolves from its host), compiles a program and discovers
 * the features it reads. Exit status 0 when every answer is the expected one. */
#include <Python.h>
#include <fenra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char kProgram[] =
    "def handler(entity_id, **kwargs):\n"
    "    a, _ = get_feature(\"clicks.shop\", entity_id)\n"
    "    b, _ = f(\"views.shop\", entity_id)\n"
    "    return (a or 0) + (b or 0)\n";

static int fail(const char* what) {
  fprintf(stderr, "consumer: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  return 1;
}

int main(void) {
  Py_Initialize();
  GoPyInit();
  int64_t rt = fenra_New(kProgram, "score.shop");
  if (rt < 1) return fail("fenra_New failed");
  IncRef(rt);
  int64_t deps = fenra_Runtime_DiscoverDependencies(rt);
  if (deps < 1) return fail("discovery failed");
  IncRef(deps);
  if (Slice_string_len(deps) != 2) return fail("want two dependencies");
  int seen = 0;
  for (int64_t i = 0; i < 2; i++) {
    char* fqn = Slice_string_elem(deps, i);
    if (fqn == NULL) return fail("no element");
    if (strcmp(fqn, "clicks.shop") == 0) seen |= 1;
    if (strcmp(fqn, "views.shop") == 0) seen |= 2;
    free(fqn);
  }
  if (seen != 3) return fail("wrong dependencies");
  /* A program without a handler fails with the runtime error and -1. */
  if (fenra_New("x = 1\n", "score.shop") != -1 || !PyErr_Occurred())
    return fail("a program without handler was accepted");
  PyErr_Clear();
  DecRef(deps);
  DecRef(rt);
  if (NumHandles() != 0) return fail("handles left behind");
  printf("consumer: ok\n");
  Py_Finalize();
  return 0;
}
