"""Executes batches of requests, and compiles each program once per process.

`run_batch` is the one place where a batch of requests executes: through
Runtime.exec_many when the runtime has it, else request by request. This
module needs no pandas; `backfill` loads the pandas side when called.
"""

from __future__ import annotations

import json
import threading
from collections import OrderedDict
from collections.abc import Callable, Mapping
from datetime import datetime
from typing import Any, Optional, Union

import fenra


def backfill(rows: Any, program: str, fqn: str, **kwargs: Any) -> Any:
    """Runs a feature program on every request of rows, in this process (needs pandas).

    rows: a pandas DataFrame, or an iterable of mappings (one request each)
        with the same columns.
    payload: the column holding each request's payload (a dict, any JSON
        value, or its JSON text), or a list of columns that become the
        payload's fields.
    entity_id: the column of entity ids (str; integers become their text;
        missing is ""), or None for none.
    timestamp: the column of request times: datetimes with a zone, or
        RFC 3339 texts. Times are taken to the microsecond.
    headers: the column of header mappings, or None.
    features: the values the program's get_feature reads: a mapping
        {fqn: value} or {(fqn, entity_id): value or (value, timestamp)}, a
        callable as Runtime.exec takes it, or a DataFrame with the columns
        fqn, entity_id, timestamp, value read as of each request's time
        (the latest value at or before it, for the request's entity).

    Returns a DataFrame with rows' index and the columns value, timestamp
    (the value's), entity_id, instructions (JSON text) and error (the text of
    the request's failure, else None). A failing request fails only its row.
    """
    from fenra._backfill import backfill as run
    return run(rows, program, fqn, **kwargs)


# --- executing a batch -------------------------------------------------------------------

def run_batch(rt: "fenra.Runtime", requests: list[dict[str, Any]],
              features: Union[None, Mapping, Callable] = None) -> list[Any]:
    """Executes requests (dicts of Runtime.exec's keyword arguments) on rt.

    Returns one item per request, in order: its Response, or the exception
    its execution raised. features is None, a mapping {fqn: value} or
    {(fqn, entity_id): value or (value, timestamp)}, or a callable as
    Runtime.exec takes it. Uses Runtime.exec_many when the runtime has it.
    """
    if getattr(rt, "_native", None) is not None:
        return _run_native(rt, requests, features)
    reads = _reads(features)
    results: list[Any] = []
    for req in requests:
        try:
            results.append(rt.exec(features=reads, **req))
        except Exception as e:  # the request's failure is its result
            results.append(e)
    return results


def _run_native(rt: "fenra.Runtime", requests: list[dict[str, Any]],
                features: Union[None, Mapping, Callable]) -> list[Any]:
    """run_batch through exec_many: one native call, the interpreter lock released.

    exec_many takes payloads as Python values, so a payload given as JSON text
    is decoded here; a text that is not JSON fails its own request only.
    """
    results: list[Any] = [None] * len(requests)
    batch: list[dict[str, Any]] = []
    slots: list[int] = []
    for i, req in enumerate(requests):
        if "payload_json" in req:
            req = dict(req)
            text = req.pop("payload_json")
            try:
                req["payload"] = json.loads(text, parse_constant=_no_constant)
            except (ValueError, TypeError) as e:
                results[i] = fenra.Error("failed to unmarshal payload: %s" % e)
                continue
        batch.append(req)
        slots.append(i)
    if batch:
        for i, r in zip(slots, rt.exec_many(batch, features=features)):
            results[i] = r
    return results


def _no_constant(name: str) -> Any:
    # NaN and the infinities are not JSON, whatever Python's reader allows.
    raise ValueError("invalid JSON value %s" % name)


def _reads(features: Union[None, Mapping, Callable]) -> Optional[Callable]:
    """A features mapping as the callable Runtime.exec takes."""
    if features is None or callable(features):
        return features
    if not isinstance(features, Mapping):
        raise TypeError("features must be a mapping or a callable, not %s"
                        % type(features).__name__)

    def read(fqn: str, entity_id: str, when: datetime) -> Any:
        found = features.get((fqn, entity_id))
        return features.get(fqn) if found is None else found
    return read


# --- compiled programs, once per process -------------------------------------------------

_CACHE_SIZE = 8
_runtimes: "OrderedDict[tuple[str, str], fenra.Runtime]" = OrderedDict()
_runtimes_lock = threading.Lock()
_compiles = 0  # how many programs this process has compiled, for the tests


def runtime_for(program: str, fqn: str) -> "fenra.Runtime":
    """The Runtime of (program, fqn), compiled on the first call in this process.

    A Dask worker runs many partitions of one job; they share one compiled
    program. The few most recently used programs are kept.
    """
    key = (program, fqn)
    with _runtimes_lock:
        rt = _runtimes.get(key)
        if rt is not None:
            _runtimes.move_to_end(key)
            return rt
    rt = fenra.Runtime(program, fqn)
    global _compiles
    with _runtimes_lock:
        _compiles += 1
        rt = _runtimes.setdefault(key, rt)
        _runtimes.move_to_end(key)
        while len(_runtimes) > _CACHE_SIZE:
            _runtimes.popitem(last=False)
    return rt
