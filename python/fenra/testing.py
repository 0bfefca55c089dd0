"""Testing feature programs with pytest.

Installed, the package registers this module as a pytest plugin; from a
source tree, add `pytest_plugins = ["fenra.testing"]` to a conftest.py. It
gives the fixture `fenra_store` (a new, empty fenra.MemoryStore per test)
and check_cases, which runs a program over golden cases and fails with a
readable diff when a response differs:

    from fenra.testing import check_cases

    def test_clicks():
        check_cases("features/clicks.star", "clicks.default", "tests/clicks_cases.jsonl")

A case is {"request": {...}, "expect": {...}}: the request as replay reads
it (payload, entity_id, timestamp, headers) and the response expected, as
replay writes it (value, timestamp, entity_id, instructions, with "op"
names), or {"error": "..."} for a failure. Only the keys given are compared,
so {"expect": {"value": 3}} checks the value alone. Cases run in order
against one store, so a case sees the instructions of the cases before it.

A golden file is JSON Lines (one case a line) or JSON: a list of cases, or
{"store": {seed}, "cases": [...]} with the store's starting content in
MemoryStore's seed form.

To accept the current responses, run pytest with --fenra-update-cases (or
set FENRA_UPDATE_CASES=1): check_cases then rewrites the differing cases'
expectations in their file, the keys each case names (a case whose request
now fails, or no longer fails, gets the error, or the value, instead).
"""

from __future__ import annotations

import difflib
import json
import os
from collections.abc import Iterable, Mapping
from typing import Any, Optional, Union

import fenra
from fenra._replay import Malformed, parse_request

__all__ = ["check_cases", "load_cases", "CaseMismatch"]

Cases = Union[str, "os.PathLike[str]", Iterable[Mapping[str, Any]]]
_RESPONSE_KEYS = ("value", "timestamp", "entity_id", "instructions", "error")


class CaseMismatch(AssertionError):
    """Golden cases whose responses differ from the expected ones."""


# Set by the pytest option --fenra-update-cases.
_update_option = False


def _updating() -> bool:
    return _update_option or os.environ.get("FENRA_UPDATE_CASES", "") not in ("", "0")


def _read_golden(path: str) -> tuple[str, Any]:
    """A golden file's text, and its JSON document (None when the text is not
    one document: JSON Lines)."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        return text, json.loads(text)
    except json.JSONDecodeError:
        return text, None


def load_cases(cases: Cases) -> tuple[list[tuple[str, dict[str, Any]]], Any]:
    """The cases with a label each ("cases.jsonl:3", "case 2"), and the seed of
    the store (None when the cases give none)."""
    seed = None
    if isinstance(cases, (str, os.PathLike)):
        path = os.fspath(cases)
        name = os.path.basename(path)
        text, doc = _read_golden(path)
        if isinstance(doc, Mapping) and "cases" in doc:
            seed = doc.get("store")
            items = [("%s case %d" % (name, i), c) for i, c in enumerate(doc["cases"], 1)]
        elif isinstance(doc, list):
            items = [("%s case %d" % (name, i), c) for i, c in enumerate(doc, 1)]
        else:
            items = []
            for n, line in enumerate(text.splitlines(), 1):
                if not line.strip():
                    continue
                try:
                    items.append(("%s:%d" % (name, n), json.loads(line)))
                except json.JSONDecodeError as e:
                    raise ValueError("%s:%d: not JSON: %s" % (name, n, e)) from None
    else:
        items = [("case %d" % i, c) for i, c in enumerate(cases, 1)]
    for label, case in items:
        if not isinstance(case, Mapping) or "request" not in case or "expect" not in case:
            raise ValueError('%s: a case is {"request": {...}, "expect": {...}}' % label)
        extra = set(case) - {"request", "expect", "name"}
        if extra:
            raise ValueError("%s: unknown key %r" % (label, sorted(extra)[0]))
        if not isinstance(case["expect"], Mapping):
            raise ValueError("%s: expect must be an object" % label)
        unknown = set(case["expect"]) - set(_RESPONSE_KEYS)
        if unknown:
            raise ValueError("%s: expect has unknown key %r (want %s)"
                             % (label, sorted(unknown)[0], ", ".join(_RESPONSE_KEYS)))
    return [(label + (" (%s)" % c["name"] if "name" in c else ""), dict(c))
            for label, c in items], seed


def _runtime(program: Union[str, "os.PathLike[str]", fenra.Runtime], fqn: str) -> fenra.Runtime:
    if isinstance(program, fenra.Runtime):
        return program
    text = os.fspath(program)
    # A path is one line naming a file (a .star file, or one that exists).
    if isinstance(program, os.PathLike) or ("\n" not in text and (
            text.endswith(".star") or os.path.exists(text))):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    return fenra.Runtime(text, fqn)


def _pretty(v: Any) -> list[str]:
    return json.dumps(v, indent=2, sort_keys=True, ensure_ascii=False, default=str).splitlines()


def _diff(label: str, request: Any, expected: Mapping[str, Any],
          actual: Mapping[str, Any]) -> str:
    # Only the keys the case names are compared, so only those are shown.
    shown = {k: actual.get(k, "<missing>") for k in expected}
    lines = ["%s: request %s" % (label, json.dumps(request, ensure_ascii=False, default=str))]
    lines += difflib.unified_diff(_pretty(dict(expected)), _pretty(shown), "expected", "actual",
                                  lineterm="")
    return "\n".join(lines)


def _updated(expected: Mapping[str, Any], rec: Mapping[str, Any]) -> dict[str, Any]:
    """The expectation that the record meets, naming the same keys where it can."""
    if "error" in rec:
        return {"error": rec["error"]}
    keys = [k for k in expected if k != "error"] or ["value"]
    return {k: rec[k] for k in keys}


def _rewrite(path: str, updates: dict[int, dict[str, Any]]) -> None:
    """Writes new expectations (by case index) into a golden file, in its form."""
    text, doc = _read_golden(path)
    # The forms load_cases reads; anything else is JSON Lines (one line may be one object).
    if isinstance(doc, list) or (isinstance(doc, Mapping) and "cases" in doc):
        items = doc["cases"] if isinstance(doc, Mapping) else doc
        for i, expect in updates.items():
            items[i]["expect"] = expect
        out = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    else:
        lines = text.splitlines()
        case_lines = [n for n, line in enumerate(lines) if line.strip()]
        for i, expect in updates.items():
            n = case_lines[i]
            case = json.loads(lines[n])
            case["expect"] = expect
            lines[n] = json.dumps(case, ensure_ascii=False)
        out = "\n".join(lines) + "\n"
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(out)
    os.replace(tmp, path)


def check_cases(program: Union[str, "os.PathLike[str]", fenra.Runtime], fqn: str, cases: Cases,
                *, store: Optional[fenra.MemoryStore] = None,
                update: Optional[bool] = None) -> list[dict[str, Any]]:
    """Runs `program` (a program text, a path to one, or a fenra.Runtime) for
    the feature `fqn` over the golden cases in order, against `store` (a new
    one, seeded from the cases when they give a seed, by default), and raises
    CaseMismatch (an AssertionError) listing every case whose response
    differs, each with a unified diff of expected and actual. Returns the
    records of all cases.

    update: rewrite the differing expectations in the cases' file instead
    of failing (by default when pytest runs with --fenra-update-cases or
    FENRA_UPDATE_CASES is set)."""
    __tracebackhide__ = True  # pytest shows the failure, not this frame
    rt = _runtime(program, fqn)
    items, seed = load_cases(cases)
    if store is None:
        store = fenra.MemoryStore(seed)
    elif seed is not None:
        store.load(seed)
    requests = []
    for label, case in items:
        try:
            requests.append(parse_request(case["request"]))
        except Malformed as e:
            raise ValueError("%s: bad request: %s" % (label, e)) from None
    records = list(rt.replay(requests, store=store))
    failures = []
    updates: dict[int, dict[str, Any]] = {}
    for i, ((label, case), rec) in enumerate(zip(items, records)):
        expected = case["expect"]
        if any(rec.get(k, "<missing>") != v for k, v in expected.items()):
            failures.append(_diff(label, case["request"], expected, rec))
            updates[i] = _updated(expected, rec)
    if update is None:
        update = _updating()
    if updates and update:
        if not isinstance(cases, (str, os.PathLike)):
            raise ValueError("only cases read from a file can be updated")
        _rewrite(os.fspath(cases), updates)
        return records
    if failures:
        raise CaseMismatch("%d of %d cases differ for %s\n\n%s"
                           % (len(failures), len(items), fqn, "\n\n".join(failures)))
    return records


try:
    import pytest
except ImportError:  # check_cases works without pytest
    pytest = None  # type: ignore[assignment]

if pytest is not None:
    def pytest_addoption(parser: Any) -> None:
        parser.addoption("--fenra-update-cases", action="store_true", default=False,
                         help="fenra: rewrite golden cases that differ with the current "
                              "responses instead of failing")

    def pytest_configure(config: Any) -> None:
        global _update_option
        _update_option = bool(config.getoption("--fenra-update-cases", default=False))

    @pytest.fixture
    def fenra_store() -> fenra.MemoryStore:
        """A new, empty fenra.MemoryStore for one test."""
        return fenra.MemoryStore()
