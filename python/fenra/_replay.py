"""Store-backed executions and replay: a program run over many requests in
order, its reads answered by a MemoryStore and its instructions applied to
it, so that each request sees the state the ones before it left.

    replay = rt.replay("requests.jsonl", store=fenra.MemoryStore("seed.json"))
    for record in replay:       # one dict per request line
        ...
    print(replay.summary)

or in one call, writing JSON lines: rt.replay(path).run(out="responses.jsonl").

A request is a JSON object (or a dict) with the optional keys "payload",
"entity_id", "timestamp" (RFC 3339; now when absent) and "headers" (name ->
a str or a list of str). Each request gives one record:

    {"line": 3, "value": ..., "timestamp": "RFC 3339", "entity_id": "u1",
     "instructions": [{"op": "incr", "fqn": ..., "entity_id": ...,
                       "value": ..., "timestamp": ...}]}

or {"line": 3, "error": "..."} when it failed or could not be read; a line
that is not a request is reported and skipped, never the end of the run.
Blank lines are skipped silently (and still counted as lines).
"""

from __future__ import annotations

import json
import math
from array import array
import os
import sys
import time
from collections import Counter
from collections.abc import Iterator, Mapping
from datetime import datetime, timezone
from typing import IO, Any, Optional, Union

import fenra  # the package is initialised by the time these functions run
from fenra._store import MemoryStore

__all__ = ["Replay", "ReplaySummary"]

_OPS = {1: "set", 2: "append", 3: "incr", 4: "update"}
_REQUEST_KEYS = ("payload", "entity_id", "timestamp", "headers")
# A runaway program must not stall a replay: without a timeout of its own
# (the runtime's or the call's), each request gets this one.
DEFAULT_TIMEOUT = 10.0


class Malformed(ValueError):
    """A request that cannot be run as given."""


def _headers(headers: Any) -> Optional[list[tuple[str, list[str]]]]:
    """Headers as the native call takes them: [(name, [values])]."""
    if headers is None:
        return None
    if not isinstance(headers, Mapping):
        raise Malformed("headers must be an object, not %s" % type(headers).__name__)
    out = []
    for name, values in headers.items():
        fenra._text(name, "header name")
        if isinstance(values, str):
            values = [values]
        elif isinstance(values, (list, tuple)):
            values = list(values)
        else:
            raise Malformed("header %r must be a str or a list of str, not %s"
                            % (name, type(values).__name__))
        for v in values:
            if not isinstance(v, str):
                raise Malformed("header %r must be a str or a list of str, holding %s"
                                % (name, type(v).__name__))
            fenra._text(v, "header value")
        out.append((name, values))
    return out


def _timestamp(when: Any) -> str:
    if when is None:
        when = datetime.now(timezone.utc)
    if isinstance(when, datetime):
        return fenra._rfc3339(when)
    if isinstance(when, str):
        fenra._text(when, "timestamp")
        return when
    raise Malformed("timestamp must be an RFC 3339 str, not %s" % type(when).__name__)


def exec_json(rt: Any, store: Any, payload: Any, headers: Any, entity_id: Any, timestamp: Any,
              limits: Optional[tuple[int, int, int]], log: Any,
              payload_json: Union[str, bytes, None] = None) -> dict[str, Any]:
    """Runs one request against the store; the response as the library writes
    it ({"Value", "Timestamp", "EntityID", "Instructions"}). Raises Error with
    the library's text when the execution or an instruction fails, Malformed
    (a ValueError) or TypeError for bad arguments."""
    if not isinstance(store, MemoryStore):
        raise TypeError("store must be a fenra.MemoryStore, not %s" % type(store).__name__)
    if not isinstance(entity_id, str):
        raise Malformed("entity_id must be a str, not %s" % type(entity_id).__name__)
    fenra._text(entity_id, "entity_id")
    if payload_json is not None:
        if payload is not None:
            raise TypeError("give payload or payload_json, not both")
        body = (payload_json.decode("utf-8", "replace") if isinstance(payload_json, bytes)
                else payload_json)
    else:
        try:
            body = fenra._encode_strict(payload)
        except (TypeError, ValueError) as e:
            raise Malformed("payload cannot be held by JSON (%s)" % e) from None
    hdrs = _headers(headers)
    ts = _timestamp(timestamp)
    out, error, records = rt._store_runtime().exec(store._native, body, hdrs, entity_id, ts,
                                                  limits)
    fenra._emit_logs(records, log if log is not None else rt.log)
    if error is not None:
        raise fenra.Error(error)
    return json.loads(out)


def mapping_reader(features: Mapping[Any, Any]) -> Any:
    """A features callable over a mapping {fqn: answer} or {(fqn, entity_id):
    answer}, the pair winning, as exec_many reads one."""
    def read(fqn: str, entity_id: str, when: datetime) -> Any:
        answer = features.get((fqn, entity_id), _MISSING)
        if answer is _MISSING:
            answer = features.get(fqn)
        return answer
    return read


_MISSING = object()


def response(doc: Mapping[str, Any]) -> Any:
    """A fenra.Response from the library's JSON form of a response."""
    return fenra.Response(doc["Value"], fenra._parse_time(doc["Timestamp"]), doc["EntityID"],
                          [fenra._instruction(i) for i in doc["Instructions"] or ()])


def record(line: int, doc: Mapping[str, Any]) -> dict[str, Any]:
    """The replay record of a response."""
    return {
        "line": line,
        "value": doc["Value"],
        "timestamp": doc["Timestamp"],
        "entity_id": doc["EntityID"],
        "instructions": [{"op": _OPS.get(i["Operation"], "unknown"), "fqn": i["FQN"],
                          "entity_id": i["EntityID"], "value": i["Value"],
                          "timestamp": i["Timestamp"]}
                         for i in doc["Instructions"] or ()],
    }


def _no_constant(name: str) -> Any:
    raise ValueError("%s is not JSON" % name)


# One decoder for every line (json.loads with arguments makes a new one per call).
_decode_line = json.JSONDecoder(parse_constant=_no_constant).decode


def parse_request(item: Any) -> dict[str, Any]:
    """A request from a JSON line (str or bytes) or a dict; raises Malformed."""
    if isinstance(item, bytes):
        try:
            item = item.decode("utf-8")
        except UnicodeDecodeError as e:
            raise Malformed("not UTF-8 (byte %d)" % (e.start + 1)) from None
    if isinstance(item, str):
        try:
            item = _decode_line(item.strip())
        except json.JSONDecodeError as e:
            raise Malformed("not JSON: %s at column %d" % (e.msg, e.colno)) from None
        except ValueError as e:
            raise Malformed("not JSON: %s" % e) from None
    if not isinstance(item, Mapping):
        raise Malformed("a request must be an object, not %s" % _kind(item))
    unknown = [k for k in item if k not in _REQUEST_KEYS]
    if unknown:
        raise Malformed("unknown key %r (want payload, entity_id, timestamp, headers)"
                        % (unknown[0],))
    eid = item.get("entity_id")
    if eid is None:
        eid = ""
    if not isinstance(eid, str):
        raise Malformed("entity_id must be a str, not %s" % _kind(eid))
    ts = item.get("timestamp")
    if ts is not None and not isinstance(ts, (str, datetime)):
        raise Malformed("timestamp must be an RFC 3339 str, not %s" % _kind(ts))
    return {"payload": item.get("payload"), "entity_id": eid, "timestamp": ts,
            "headers": item.get("headers")}


def _kind(v: Any) -> str:
    """A value's kind in JSON's words, for messages about JSON input."""
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, (int, float)):
        return "a number"
    if isinstance(v, str):
        return "a string"
    if isinstance(v, (list, tuple)):
        return "an array"
    return type(v).__name__


class ReplaySummary:
    """What a replay did: requests read, failures by message, time per request.

    requests counts every request line (malformed ones included, blank lines
    not); failures maps each error message to how often it occurred;
    malformed counts the lines that were not requests. p50 and p99 are the
    median and 99th percentile of the time per executed request, in seconds
    (None before any request ran). After MAX_MESSAGES distinct messages,
    further new ones are counted under OTHER, so that a run whose every
    failure has its own text keeps a bounded summary.
    """

    MAX_MESSAGES = 10_000
    OTHER = "(other messages)"

    def __init__(self) -> None:
        self.requests = 0
        self.failures: Counter[str] = Counter()
        self.malformed = 0
        self.times = array("d")  # seconds per executed request, 8 bytes each
        self.elapsed = 0.0

    def _fail(self, message: str) -> None:
        if message not in self.failures and len(self.failures) >= self.MAX_MESSAGES:
            message = self.OTHER
        self.failures[message] += 1

    @property
    def failed(self) -> int:
        return sum(self.failures.values())

    @property
    def ok(self) -> int:
        return self.requests - self.failed

    def percentile(self, q: float) -> Optional[float]:
        """The q-quantile (0 < q <= 1) of the per-request time, nearest rank."""
        if not self.times:
            return None
        ordered = sorted(self.times)
        return ordered[max(0, math.ceil(q * len(ordered)) - 1)]

    @property
    def p50(self) -> Optional[float]:
        return self.percentile(0.5)

    @property
    def p99(self) -> Optional[float]:
        return self.percentile(0.99)

    def as_dict(self) -> dict[str, Any]:
        return {"requests": self.requests, "ok": self.ok, "failed": self.failed,
                "malformed": self.malformed, "failures": dict(self.failures.most_common()),
                "p50_seconds": self.p50, "p99_seconds": self.p99,
                "elapsed_seconds": self.elapsed}

    def __str__(self) -> str:
        # The same text as the command-line replay's summary.
        rate = self.requests / self.elapsed if self.elapsed > 0 else 0.0
        lines = ["requests: %d (%d ok, %d failed) in %.2fs, %.0f requests/s"
                 % (self.requests, self.ok, self.failed, self.elapsed, rate)]
        if self.failures:
            lines.append("failures:")
            for message, n in self.failures.most_common(10):
                lines.append("  %6d  %s" % (n, _one_line(message)))
            rest = len(self.failures) - 10
            if rest > 0:
                lines.append("  (%d other messages)" % rest)
        if self.times:
            mean = sum(self.times) / len(self.times)
            lines.append("time per request: p50 %s, p99 %s, mean %s"
                         % (_duration(self.p50), _duration(self.p99), _duration(mean)))
        return "\n".join(lines)

    def __repr__(self) -> str:
        return "<ReplaySummary %s>" % self.as_dict()


def _duration(s: Optional[float]) -> str:
    if s is None:
        return "-"
    if s < 1e-6:
        return "%.0fns" % (s * 1e9)
    if s < 1e-3:
        return "%.3gµs" % (s * 1e6)
    if s < 1:
        return "%.3gms" % (s * 1e3)
    return "%.2fs" % s


def _one_line(message: str) -> str:
    """A message for one summary line: a backtrace shows its last line (the
    error itself), long texts are cut."""
    lines = [ln for ln in message.splitlines() if ln.strip()]
    text = lines[-1].strip() if len(lines) > 1 else message.strip()
    return text if len(text) <= 160 else text[:157] + "..."


class Replay:
    """A replay in progress: iterate it for the records (each request runs
    when its record is taken), or call run(). The store (given, or a new
    empty one) carries the state from each request to the next; summary
    grows as records are taken."""

    def __init__(self, rt: Any, requests: Any, store: Any = None,
                 limits: Optional[tuple[int, int, int]] = None, log: Any = None) -> None:
        self.store = MemoryStore() if store is None else store
        if not isinstance(self.store, MemoryStore):
            raise TypeError("store must be a fenra.MemoryStore, not %s"
                            % type(self.store).__name__)
        self.summary = ReplaySummary()
        # Compiled now, so that the first request's time is its own.
        rt._store_runtime()
        self._rt = rt
        self._requests = requests
        self._limits = limits
        self._log = log
        self._started = False

    def _items(self) -> Iterator[tuple[int, Any]]:
        src = self._requests
        if isinstance(src, (str, os.PathLike)):
            with open(src, "rb") as f:
                yield from enumerate(f, 1)
        else:
            yield from enumerate(src, 1)

    def __iter__(self) -> Iterator[dict[str, Any]]:
        if self._started:
            raise RuntimeError("a replay runs once; call replay() again to run it again")
        self._started = True
        return self._records()

    def _records(self) -> Iterator[dict[str, Any]]:
        summary = self.summary
        start = time.perf_counter()
        for line, item in self._items():
            if isinstance(item, (str, bytes)) and not item.strip():
                continue
            summary.requests += 1
            try:
                req = parse_request(item)
            except Malformed as e:
                summary.malformed += 1
                yield self._failed(line, "malformed request: %s" % e)
                continue
            t0 = time.perf_counter()
            try:
                doc = exec_json(self._rt, self.store, req["payload"], req["headers"],
                                req["entity_id"], req["timestamp"], self._limits, self._log)
            except (fenra.Error, Malformed, TypeError, ValueError) as e:
                summary.times.append(time.perf_counter() - t0)
                summary.elapsed = time.perf_counter() - start
                yield self._failed(line, str(e))
                continue
            summary.times.append(time.perf_counter() - t0)
            summary.elapsed = time.perf_counter() - start
            yield record(line, doc)
        summary.elapsed = time.perf_counter() - start

    def _failed(self, line: int, message: str) -> dict[str, Any]:
        self.summary._fail(message)
        return {"line": line, "error": message}

    def run(self, out: Union[str, "os.PathLike[str]", IO[str], None] = None,
            progress: Optional[bool] = None) -> ReplaySummary:
        """Runs every request. out: a path or text file to write one JSON line
        per record to (None keeps no records). progress: a progress line on
        standard error (counts, rate, errors so far); by default when
        standard error is a terminal. Returns the summary."""
        if progress is None:
            progress = sys.stderr.isatty()
        own = isinstance(out, (str, os.PathLike))
        f: Optional[IO[str]] = open(out, "w", encoding="utf-8") if own else out  # type: ignore
        try:
            last = 0.0
            for rec in self:
                if f is not None:
                    f.write(json.dumps(rec, ensure_ascii=False, separators=(",", ":")))
                    f.write("\n")
                if progress and time.perf_counter() - last > 0.2:
                    last = time.perf_counter()
                    self._progress()
            if progress:
                self._progress()
                sys.stderr.write("\n")
        finally:
            if own and f is not None:
                f.close()
        return self.summary

    def _progress(self) -> None:
        s = self.summary
        rate = len(s.times) / s.elapsed if s.elapsed > 0 else 0.0
        sys.stderr.write("\r%d requests, %.0f/s, %d errors" % (s.requests, rate, s.failed))
        sys.stderr.flush()


def replay_limits(runtime_limits: Optional[tuple[int, int, int]],
                  call_limits: Optional[tuple[int, int, int]]) -> tuple[int, int, int]:
    """The limits of each replayed request: the call's, with the default
    timeout when neither the call nor the runtime sets one."""
    steps, memory, timeout = call_limits or (0, 0, 0)
    if timeout == 0 and (runtime_limits is None or runtime_limits[2] == 0):
        timeout = int(DEFAULT_TIMEOUT * 1e9)
    return steps, memory, timeout

