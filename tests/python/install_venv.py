"""Installs the staged Python package (build/python) into a fresh virtual
environment with pip, offline and without build isolation, then, from a
clean environment (no PYTHONPATH, no FENRA_LIBRARY), runs a program on both
paths, a store, and pytest with the plugin found through its entry point.

Usage: install_venv.py STAGED_TREE (run by Debian's /usr/bin/python3, whose
setuptools, wheel, pip and pytest the environment sees).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

CHECK = r'''
import json, os, sys
import fenra
here = os.path.dirname(fenra.__file__)
assert here.startswith(sys.prefix), (here, sys.prefix)
assert fenra._native is not None and os.path.dirname(fenra._native.__file__) == here
assert os.path.exists(os.path.join(here, "py.typed"))
rt = fenra.Runtime("def handler(**req):\n"
                   "    n, _ = get_feature('count.ns', req['entity_id'])\n"
                   "    incr_feature('count.ns', req['entity_id'], req['payload']['by'])\n"
                   "    return n\n", "clicks.ns")
assert rt.exec({"by": 1}, entity_id="u1", features={"count.ns": 7}).value == 7
assert rt.exec(payload_json='{"by": 1}', entity_id="u1", features={"count.ns": 8}).value == 8
store = fenra.MemoryStore({"count.ns": {"u1": 1}})
rt.exec({"by": 2}, entity_id="u1", store=store)
assert store.get("count.ns", "u1") == 3, store.to_dict()
records = list(rt.replay([{"payload": {"by": 1}, "entity_id": "u1"}], store=store))
assert records[0]["value"] == 3, records
print("installed fenra works:", here)
'''

PLUGIN_TEST = '''
def test_fixture_from_entry_point(fenra_store):
    fenra_store.set("a.ns", "u1", 1)
    assert fenra_store.get("a.ns", "u1") == 1
'''


def run(cmd, **kw):
    print("+", " ".join(c if "\n" not in c else "'...'" for c in cmd), flush=True)
    subprocess.run(cmd, check=True, **kw)


def main() -> int:
    staged = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        # pip builds in the source folder; a copy keeps the build tree clean
        # and leaves no stale build output from an earlier run.
        src = os.path.join(tmp, "src")
        shutil.copytree(staged, src, ignore=shutil.ignore_patterns("build", "*.egg-info"))
        venv = os.path.join(tmp, "venv")
        run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv])
        py = os.path.join(venv, "bin", "python")
        env = {k: v for k, v in os.environ.items()
               if k not in ("PYTHONPATH", "FENRA_LIBRARY", "FENRA_NATIVE", "FENRA_CLI")}
        env["PIP_NO_INDEX"] = "1"
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        run([py, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet", src],
            env=env, cwd=tmp)
        work = os.path.join(tmp, "work")
        os.mkdir(work)
        run([py, "-c", CHECK], env=env, cwd=work)
        with open(os.path.join(work, "test_plugin.py"), "w") as f:
            f.write(textwrap.dedent(PLUGIN_TEST))
        run([py, "-m", "pytest", "-q", "-p", "no:cacheprovider", work], env=env, cwd=work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
