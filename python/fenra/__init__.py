"""Compile and run fenra feature programs in this Python process.

    import fenra
    from datetime import datetime, timedelta, timezone

    rt = fenra.Runtime(program_text, "clicks.default")
    resp = rt.exec(payload={"n": 2}, entity_id="u1",
                   timestamp=datetime.now(timezone.utc),
                   features=lambda fqn, entity_id, when: 41)
    resp.value, resp.timestamp, resp.entity_id, resp.instructions
    rt.dependencies()

    # Reads answered by an in-memory store, instructions applied to it:
    store = fenra.MemoryStore({"other.default": {"u1": 41}})
    rt.exec(payload={"n": 2}, entity_id="u1", store=store)
    # A JSON Lines file of requests, in order, the store's state carried along:
    print(rt.replay("requests.jsonl", store=store).run(out="responses.jsonl"))

    # Many requests in one call, spread over native threads:
    results = rt.exec_many([{"payload": {"n": i}, "entity_id": "u1"} for i in range(1000)],
                           features={"other.default": 41})

    # Limits for every execution (or per call with limits=):
    rt = fenra.Runtime(program_text, "clicks.default",
                       limits=fenra.Limits(steps=100_000, memory=1 << 20, timeout=0.5))

Failures of the library (compile errors, script errors with their backtrace,
the entity-id rules) raise fenra.Error, a RuntimeError whose text is the
library's own.
"""

from __future__ import annotations

import enum
import importlib.machinery
import importlib.util
import json
import logging
import os
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any, Optional, Union

from fenra import _records, _runtime  # noqa: F401  (declare the exports' signatures)
from fenra._handles import Handle, _dec_ref, _inc_ref, num_handles, release
from fenra._lib import _DEFAULT as _DEFAULT_LIBRARY
from fenra._lib import lib, take_text

__all__ = [
    "Error",
    "Handle",
    "Instruction",
    "InstructionOp",
    "Limits",
    "MemoryStore",
    "Replay",
    "ReplaySummary",
    "Response",
    "Runtime",
    "num_handles",
]


class Error(RuntimeError):
    """A failure reported by the library; str(error) is the library's text."""


class InstructionOp(enum.IntEnum):
    """What a state instruction does (the code the library records)."""

    SET = 1
    APPEND = 2
    INCR = 3
    UPDATE = 4


@dataclass(frozen=True)
class Instruction:
    """One state instruction a program emitted (set_feature and its sisters)."""

    operation: int
    fqn: str
    entity_id: str
    timestamp: datetime
    value: Any

    @property
    def operation_name(self) -> str:
        """"set", "append", "incr" or "update"; "unknown" for other codes."""
        try:
            return InstructionOp(self.operation).name.lower()
        except ValueError:
            return "unknown"


class Response:
    """The result of one execution.

    value is the handler's value as JSON maps it to Python: a time becomes
    its RFC 3339 text, and a float with an integral value reads back as an
    int. timestamp is an aware datetime. entity_id is the one the handler
    returned, "" when it returned none. instructions lists the state
    instructions in the order the program emitted them. timestamp and
    instructions are decoded when first read.
    """

    __slots__ = ("value", "entity_id", "_timestamp", "_timestamp_json", "_instructions",
                 "_instructions_json", "_raw")

    def __init__(self, value: Any, timestamp: datetime, entity_id: str,
                 instructions: list[Instruction]) -> None:
        self.value = value
        self.entity_id = entity_id
        self._timestamp: Optional[datetime] = timestamp
        self._instructions: Optional[list[Instruction]] = instructions

    @classmethod
    def _from_json(cls, value: Any, timestamp_json: str, entity_id: str,
                   instructions_json: str) -> "Response":
        r = cls.__new__(cls)
        r.value = value
        r.entity_id = entity_id
        r._timestamp = None
        r._timestamp_json = timestamp_json
        r._instructions = None
        r._instructions_json = instructions_json
        r._raw = None
        return r

    @property
    def timestamp(self) -> datetime:
        """The value's timestamp."""
        if self._timestamp is None:
            self._timestamp = _parse_time(json.loads(self._timestamp_json))
        return self._timestamp

    @property
    def instructions(self) -> list[Instruction]:
        """The state instructions the program emitted, in order."""
        if self._instructions is None:
            if self._instructions_json is not None:
                self._instructions = [_instruction(i)
                                      for i in json.loads(self._instructions_json) or ()]
            else:
                # The fast path's instructions, held natively until read.
                rows = self._raw.rows() if self._raw is not None else None
                self._instructions = [Instruction(_operation(op), fqn, eid, ts, value)
                                      for op, fqn, eid, ts, value in rows or ()]
        return self._instructions

    def __repr__(self) -> str:
        return "Response(value=%r, timestamp=%r, entity_id=%r, instructions=%r)" % (
            self.value, self.timestamp, self.entity_id, self.instructions)


# What a features callable may return for one read.
FeatureResult = Union[None, Any, tuple]
# (fqn, entity_id, read time) -> FeatureResult
Features = Callable[[str, str, datetime], FeatureResult]
Timestamp = Union[datetime, str, None]


# Encoders made once: json.dumps with arguments builds a new encoder per call.
_encode = json.JSONEncoder(separators=(",", ":")).encode
_encode_strict = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode


def _text(value: str, what: str) -> bytes:
    """A text argument as the library takes it: UTF-8 without zero bytes."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("%s contains a zero character" % what)
    return value.encode("utf-8", "surrogatepass")


def _rfc3339(when: datetime) -> str:
    """An aware datetime as RFC 3339 text, microseconds included."""
    offset = when.utcoffset()
    if offset is None:
        raise ValueError("timestamp must be an aware datetime (it has no tzinfo)")
    if offset.seconds % 60 or offset.microseconds:
        # RFC 3339 offsets have whole minutes; the instant is what matters.
        when = when.astimezone(timezone.utc)
    return when.isoformat()


def _time_handle(when: Timestamp) -> int:
    """A new, untaken time handle for a datetime, an RFC 3339 text or now."""
    if when is None:
        when = datetime.now(timezone.utc)
    if isinstance(when, datetime):
        text = _rfc3339(when)
    elif isinstance(when, str):
        text = when
    else:
        raise TypeError("timestamp must be a datetime or an RFC 3339 str, not %s"
                        % type(when).__name__)
    return _call(lib.fenra_PyTime, _text(text, "timestamp"), b"")


def _parse_time(text: str) -> datetime:
    """An RFC 3339 text of the library as an aware datetime."""
    try:
        return datetime.fromisoformat(text)
    except ValueError:
        raise Error("time %r is outside what datetime can hold" % text) from None


def _call(fn: Callable[..., Any], *args: Any) -> Any:
    """Calls an export, raising the library's failures as Error."""
    try:
        return fn(*args)
    except RuntimeError as e:
        if type(e) is not RuntimeError:
            raise
        raise Error(*e.args) from None


def _json_field(handle: int, field: str) -> str:
    """The JSON text of a record's field; a value JSON cannot hold (NaN, an
    infinity, a far time) raises Error naming the field."""
    try:
        return take_text(_call(lib.fenra_JsonAny, handle, field.encode()))
    except Error as e:
        raise Error("%s: %s" % (field, e)) from None


def _operation(op: int) -> int:
    try:
        return InstructionOp(op)
    except ValueError:
        return op


def _instruction(obj: Mapping[str, Any]) -> Instruction:
    return Instruction(operation=_operation(obj["Operation"]), fqn=obj["FQN"],
                       entity_id=obj["EntityID"], timestamp=_parse_time(obj["Timestamp"]),
                       value=obj["Value"])


@dataclass(frozen=True)
class Limits:
    """Limits of one execution; None (or 0) sets no limit.

    steps: loop iterations and backward jumps; memory: bytes of script
    values; timeout: wall-clock seconds (a float or a timedelta). An
    execution that exceeds one fails with Error and the runtime stays usable.
    """

    steps: Optional[int] = None
    memory: Optional[int] = None
    timeout: Union[float, timedelta, None] = None

    def _native(self) -> tuple[int, int, int]:
        """(steps, memory, timeout in nanoseconds) as the native path takes them."""
        def count(name: str, v: Optional[int]) -> int:
            if v is None:
                return 0
            if isinstance(v, bool) or not isinstance(v, int):
                raise TypeError("Limits.%s must be an int, not %s" % (name, type(v).__name__))
            if not 0 <= v < 1 << 63:
                raise ValueError("Limits.%s must be between 0 and 2**63-1, not %d" % (name, v))
            return v
        t = self.timeout
        if t is None:
            ns = 0
        else:
            if isinstance(t, timedelta):
                t = t.total_seconds()
            if isinstance(t, bool) or not isinstance(t, (int, float)):
                raise TypeError("Limits.timeout must be seconds or a timedelta, not %s"
                                % type(t).__name__)
            if not 0 <= t < 9e9:
                raise ValueError("Limits.timeout must be between 0 and 9e9 seconds, not %r" % t)
            ns = int(t * 1e9)
            if t > 0 and ns == 0:
                ns = 1
        return count("steps", self.steps), count("memory", self.memory), ns


def _limits(limits: Optional[Limits]) -> Optional[tuple[int, int, int]]:
    if limits is None:
        return None
    if not isinstance(limits, Limits):
        raise TypeError("limits must be a fenra.Limits, not %s" % type(limits).__name__)
    return limits._native()


# Where program output and failures go on the fast path.
_PROGRAM_LOG = logging.getLogger("fenra.program")
_LOG = logging.getLogger("fenra")
# (fenra.program, print, "hello"); (fenra, execution failed, error)
LogCallable = Callable[[str, int, str], Any]


def _emit_logs(records: list[tuple[bool, str, str, Optional[str], dict[str, Any]]],
               log: Optional[LogCallable]) -> None:
    """Hands an execution's log records to `log` or to Python's logging.

    A program's print goes to the logger "fenra.program" at INFO; a failed
    execution to "fenra" at ERROR, with the error (for script failures its
    backtrace). `log`, when given, is called as log(logger name, level,
    message) instead.
    """
    for is_error, name, message, error, fields in records:
        logger_name = "fenra." + name.replace("/", ".") if name else "fenra"
        if is_error:
            level = logging.ERROR
            detail = fields.get("backtrace") or error
            if detail:
                message = "%s: %s" % (message, detail)
        else:
            level = logging.INFO
        if fields and not is_error:
            message += "".join(" %s=%r" % kv for kv in fields.items())
        if log is not None:
            log(logger_name, level, message)
        else:
            logger = _PROGRAM_LOG if logger_name == "fenra.program" else (
                _LOG if logger_name == "fenra" else logging.getLogger(logger_name))
            logger.log(level, "%s", message)


def _load_native() -> Any:
    """The fast-path extension module, or None when it is not built.

    FENRA_NATIVE names the file; by default it is looked for beside the
    library (FENRA_LIBRARY, or build/libfenra.so).
    """
    path = os.environ.get("FENRA_NATIVE")
    if not path:
        folder = os.path.dirname(os.environ.get("FENRA_LIBRARY", _DEFAULT_LIBRARY))
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = os.path.join(folder, "_native" + suffix)
            if os.path.exists(candidate):
                path = candidate
                break
        else:
            return None
    loader = importlib.machinery.ExtensionFileLoader("fenra._native", path)
    spec = importlib.util.spec_from_file_location("fenra._native", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class _Reads:
    """Adapts a features callable to the library's callback protocol.

    The library calls the adapter with (fqn, entity_id, RFC 3339 time text,
    PyVal handle) and expects b"" for success or an error message as bytes.
    """

    __slots__ = ("features", "request_time", "exception", "_when_text", "_when")

    def __init__(self, features: Features, request_time: int) -> None:
        self.features = features
        # A time handle, taken for the execution: the timestamp of a value
        # the callable returns without one.
        self.request_time = request_time
        # The first exception the features callable raised, so that the
        # failed execution can name it as its cause.
        self.exception: Optional[BaseException] = None
        # The reads of one execution share their time; parse its text once.
        self._when_text = ""
        self._when: Optional[datetime] = None

    def __call__(self, fqn: str, entity_id: str, when: str, pyval: int) -> bytes:
        try:
            # Take the PyVal for this read and let it go when the read ends.
            _inc_ref(pyval)
            try:
                return self._read(fqn, entity_id, when, pyval)
            finally:
                _dec_ref(pyval)
        except BaseException as e:  # the library cannot carry an exception back
            if self.exception is None:
                self.exception = e
            message = str(e)
            message = "%s: %s" % (type(e).__name__, message) if message else type(e).__name__
            return message.replace("\0", " ").encode("utf-8", "replace")

    def _read(self, fqn: str, entity_id: str, when: str, pyval: int) -> bytes:
        if when != self._when_text:
            self._when, self._when_text = _parse_time(when), when
        result = self.features(fqn, entity_id, self._when)
        if result is None:
            return b""
        timestamp: Optional[datetime] = None
        fresh = False
        if type(result) is tuple:
            if not 2 <= len(result) <= 3:
                return _junk(fqn, "a tuple of %d items; want (value, timestamp[, fresh])"
                             % len(result))
            value, timestamp = result[0], result[1]
            if len(result) == 3:
                fresh = result[2]
                if not isinstance(fresh, bool):
                    return _junk(fqn, "fresh of type %s; want a bool" % type(fresh).__name__)
            if timestamp is not None and not isinstance(timestamp, datetime):
                return _junk(fqn, "a timestamp of type %s; want a datetime"
                             % type(timestamp).__name__)
            if value is None:
                return b""
        else:
            value = result
        try:
            text = _encode_strict(value)
        except (TypeError, ValueError) as e:
            return _junk(fqn, "a value JSON cannot hold (%s)" % e)
        if timestamp is None:
            lib.fenra_PyVal_Timestamp_Set(pyval, self.request_time)
        else:
            t = _time_handle(timestamp)
            try:
                lib.fenra_PyVal_Timestamp_Set(pyval, t)
            finally:
                release(t)
        lib.fenra_PyVal_Value_Set(pyval, text.encode("utf-8", "surrogatepass"))
        if fresh:
            lib.fenra_PyVal_Fresh_Set(pyval, 1)
        return b""


def _junk(fqn: str, what: str) -> bytes:
    """The error a read reports when the features callable's result is unusable."""
    return ("features returned %s for %s" % (what, fqn)).encode("utf-8", "replace")


def _headers_handle(headers: Mapping[str, Union[str, Iterable[str]]]) -> int:
    """A new, untaken header map holding the given names and values."""
    m = lib.Map_string_Slice_string_CTor()
    try:
        for name, values in headers.items():
            key = _text(name, "header name")
            if isinstance(values, str):
                values = (values,)
            s = lib.Slice_string_CTor()
            try:
                for v in values:
                    lib.Slice_string_append(s, _text(v, "header value"))
                lib.Map_string_Slice_string_set(m, key, s)
            finally:
                release(s)
    except BaseException:
        release(m)
        raise
    return m


class Runtime:
    """A feature program compiled for one feature (its FQN).

    A runtime never changes after it is made and serves any number of
    executions. Compile errors and a missing handler raise Error.
    """

    def __init__(self, program: str, fqn: str, *, limits: Optional[Limits] = None,
                 log: Optional[LogCallable] = None) -> None:
        self.fqn = fqn
        self.log = log
        native_limits = _limits(limits)
        # Kept for the store-backed path, which compiles its copy when first used.
        self._program = program
        self._limits = native_limits
        self._store_rt: Any = None
        self._handle = Handle(_call(lib.fenra_New, _text(program, "program"),
                                    _text(fqn, "fqn")))
        # The fast path compiles its own copy of the program.
        self._native = (_native.Runtime(program, fqn, native_limits)
                        if _native is not None else None)
        # What _native.exec takes: the compiled program, without a method lookup.
        self._fast = self._native.handle() if self._native is not None else None
        if self._native is None and limits is not None:
            raise Error("limits need the fast path (fenra._native), which is not built")

    def close(self) -> None:
        """Releases the compiled program now instead of at collection."""
        self._handle.close()
        self._native = self._fast = None
        self._store_rt = None

    def __enter__(self) -> "Runtime":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<fenra.Runtime %s%s>" % (self.fqn, " closed" if self._handle.closed else "")

    def exec(self, payload: Any = None, *, headers: Optional[Mapping[str, Any]] = None,
             entity_id: str = "", timestamp: Timestamp = None,
             features: Union[Features, Mapping[Any, Any], None] = None,
             payload_json: Union[str, bytes, None] = None,
             limits: Optional[Limits] = None, log: Optional[LogCallable] = None,
             store: Optional["MemoryStore"] = None) -> Response:
        """Runs the program's handler on one request, in one native call.

        payload: any value json.dumps accepts (or payload_json: the JSON text
            itself, for a caller that already has it).
        headers: header name -> a str or a list of str.
        entity_id: the entity the request is for; "" for none.
        timestamp: the request time, an aware datetime or an RFC 3339 text;
            now when omitted. The program's time.now() returns it.
        features: answers the program's get_feature reads; called as
            features(fqn, entity_id, when), `when` being the time of the read
            (the request time, to the second) as an aware datetime. It
            returns the value, or (value, timestamp) or (value, timestamp,
            fresh), or None when there is no value. A value without its own
            timestamp gets the request's. If it raises or returns something
            that cannot be sent, the read fails and so does the execution;
            the Error's __cause__ is then the exception raised, if any.
            Without features every read finds no value. A mapping works as
            for exec_many.
        limits: this call's Limits, field by field in place of the runtime's.
        log: where the program's output goes (see _emit_logs); by default the
            loggers "fenra.program" and "fenra".
        store: a fenra.MemoryStore that answers the reads (instead of
            features) and receives the program's instructions, applied in
            order after a successful execution; the first that fails stops
            the rest (those before it stay applied) and raises Error naming
            the instruction and its feature. Ctrl-C does not end a
            store-backed execution: give it a timeout in limits.

        Returns a Response; raises Error with the library's text on failure
        (for script failures the text is the script's backtrace). Ctrl-C
        during a long execution ends it and raises KeyboardInterrupt.
        """
        if store is not None:
            if features is not None:
                raise TypeError("give features or store, not both")
            return _replay.response(_replay.exec_json(
                self, store, payload, headers, entity_id, timestamp,
                None if limits is None else _limits(limits), log, payload_json))
        fast = self._fast
        if fast is None or payload_json is not None:
            if limits is not None:
                raise Error("limits need the fast path, which takes no payload_json")
            return self._exec_bridge(payload, headers=headers, entity_id=entity_id,
                                     timestamp=timestamp, features=features,
                                     payload_json=payload_json)
        return _native.exec(fast, payload, headers, entity_id, timestamp, features,
                            None if limits is None else _limits(limits),
                            self.log if log is None else log)

    def exec_many(self, requests: Iterable[Mapping[str, Any]], *,
                  features: Union[Features, Mapping[Any, Any], None] = None,
                  threads: Optional[int] = None, limits: Optional[Limits] = None,
                  log: Optional[LogCallable] = None) -> list[Union[Response, Exception]]:
        """Runs many requests in one call, on a pool of native threads.

        requests: dicts of exec's keywords (payload, headers, entity_id,
            timestamp).
        features: a mapping read natively, without the interpreter lock:
            {fqn: answer} or {(fqn, entity_id): answer} (the pair wins), an
            answer being a value or (value, timestamp[, fresh]) as the
            callable returns them; or a callable as for exec, called with the
            interpreter lock taken for each read.
        threads: how many native threads run programs (default: the cores the
            process may run on).

        The interpreter lock is released while programs run. Returns one
        entry per request, in order: its Response, or the exception it
        failed with (an Error; bad arguments give TypeError or ValueError).
        Ctrl-C ends the batch and raises KeyboardInterrupt.
        """
        self._handle.value  # raises once the runtime is closed
        native = self._native
        if native is None:
            raise Error("exec_many needs the fast path (fenra._native), which is not built")
        if not isinstance(requests, (list, tuple)):
            requests = list(requests)
        return native.exec_many(requests, features, threads,
                                None if limits is None else _limits(limits),
                                log if log is not None else self.log)

    def _exec_bridge(self, payload: Any = None, *, headers: Optional[Mapping[str, Any]] = None,
                     entity_id: str = "", timestamp: Timestamp = None,
                     features: Optional[Features] = None,
                     payload_json: Union[str, bytes, None] = None) -> Response:
        """exec through the request bridge's exports (JSON texts and handles)."""
        rt = self._handle.value
        if payload_json is not None:
            if payload is not None:
                raise TypeError("give payload or payload_json, not both")
            body = payload_json.encode("utf-8") if isinstance(payload_json, str) else payload_json
            if b"\0" in body:
                raise ValueError("payload_json contains a zero byte")
        else:
            body = _encode(payload).encode("utf-8")
        eid = _text(entity_id, "entity_id")
        # The request time is taken for the whole execution: the reads use it too.
        t = _time_handle(timestamp)
        _inc_ref(t)
        try:
            if isinstance(features, Mapping):
                features = _replay.mapping_reader(features)
            reads = _Reads(features, t) if features is not None else None
            req = _call(lib.fenra_PyExecReq, body, reads)
            try:
                if eid:
                    lib.fenra_ExecRequest_EntityID_Set(req, eid)
                lib.fenra_ExecRequest_Timestamp_Set(req, t)
                if headers:
                    m = _headers_handle(headers)
                    try:
                        lib.fenra_ExecRequest_Headers_Set(req, m)
                    finally:
                        release(m)
                try:
                    resp = _call(lib.fenra_Runtime_Exec, rt, req)
                except Error as e:
                    cause = reads.exception if reads is not None else None
                    if cause is not None and not isinstance(cause, Exception):
                        raise cause from None  # KeyboardInterrupt and its kin win
                    raise e from cause
            finally:
                release(req)
        finally:
            _dec_ref(t)
        if resp < 1:
            raise Error("the compiled program is gone")
        try:
            return Response._from_json(
                json.loads(_json_field(resp, "Value")),
                _json_field(resp, "Timestamp"),
                take_text(lib.fenra_ExecResponse_EntityID_Get(resp)),
                _json_field(resp, "Instructions"))
        finally:
            release(resp)

    def replay(self, requests: Union[str, "os.PathLike[str]", Iterable[Any]], *,
               store: Optional["MemoryStore"] = None, limits: Optional[Limits] = None,
               log: Optional[LogCallable] = None) -> "Replay":
        """Runs the program over requests in order, against one store.

        requests: the path of a JSON Lines file, or an iterable of requests
            (dicts with payload, entity_id, timestamp, headers; or JSON
            lines as str, such as an open file).
        store: the MemoryStore that answers reads and takes the instructions
            (a new empty one by default: replay.store), its state carried
            from each request to the next.
        limits: as for exec; without a timeout here or on the runtime, each
            request may run for 10 seconds.

        Returns a Replay: iterate it for one record per request
        ({"line", "value", "timestamp", "entity_id", "instructions"} or
        {"line", "error"}), or call run(out=...) to write them as JSON lines;
        replay.summary counts requests and failures by message and gives the
        p50/p99 time per request. A line that is not a request is reported
        with its line number and skipped.
        """
        self._handle.value  # raises once the runtime is closed
        return _replay.Replay(self, requests, store,
                              _replay.replay_limits(self._limits, _limits(limits)), log)

    def _store_runtime(self) -> Any:
        """The program compiled by the store-backed path (made once)."""
        if self._store_rt is None:
            self._handle.value  # raises once the runtime is closed
            if _native is None:
                raise Error("store needs the fast path (fenra._native), which is not built")
            try:
                self._store_rt = _native.StoreRuntime(self._program, self.fqn, self._limits)
            except ValueError as e:
                raise Error(str(e)) from None
        return self._store_rt

    def dependencies(self) -> list[str]:
        """The FQNs of the features the program reads, sorted.

        Found by running the program on an empty request in which every read
        finds no value; raises Error when that run fails.
        """
        s = _call(lib.fenra_Runtime_DiscoverDependencies, self._handle.value)
        if s < 1:
            raise Error("the compiled program is gone")
        try:
            return sorted(take_text(lib.Slice_string_elem(s, i))
                          for i in range(lib.Slice_string_len(s)))
        finally:
            release(s)


_native = _load_native()
if _native is not None:
    _native.setup(Error, Response, _emit_logs)
    # Runtime.exec becomes a native method that handles the common call
    # itself and hands the rest (store, payload_json, limits) to the Python
    # method above, kept as _exec_py.
    Runtime._exec_py = Runtime.exec
    _native.install_exec(Runtime, Runtime._exec_py,
                         "exec($self, /, payload=None, *, headers=None, entity_id='', "
                         "timestamp=None, features=None, payload_json=None, limits=None, "
                         "log=None, store=None)\n--\n\n" + (Runtime._exec_py.__doc__ or ""))

# Runs a program over many requests; needs pandas only when called.
from fenra._batch import backfill  # noqa: E402,F401
from fenra import _replay  # noqa: E402
from fenra._replay import Replay, ReplaySummary  # noqa: E402,F401
from fenra._store import MemoryStore  # noqa: E402,F401
