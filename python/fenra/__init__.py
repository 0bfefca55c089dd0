"""Compile and run fenra feature programs in this Python process.

    import fenra
    from datetime import datetime, timezone

    rt = fenra.Runtime(program_text, "clicks.default")
    resp = rt.exec(payload={"n": 2}, entity_id="u1",
                   timestamp=datetime.now(timezone.utc),
                   features=lambda fqn, entity_id, when: 41)
    resp.value, resp.timestamp, resp.entity_id, resp.instructions
    rt.dependencies()

Failures of the library (compile errors, script errors with their backtrace,
the entity-id rules) raise fenra.Error, a RuntimeError whose text is the
library's own.
"""

from __future__ import annotations

import enum
import json
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any, Optional, Union

from fenra import _records, _runtime  # noqa: F401  (declare the exports' signatures)
from fenra._handles import Handle, num_handles, release
from fenra._lib import lib, take_text

__all__ = [
    "Error",
    "Handle",
    "Instruction",
    "InstructionOp",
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


@dataclass(frozen=True)
class Response:
    """The result of one execution.

    value is the handler's value as JSON maps it to Python (a float with an
    integral value reads back as an int); timestamp is an aware datetime;
    entity_id is empty when the handler returned none.
    """

    value: Any
    timestamp: datetime
    entity_id: str
    instructions: list[Instruction]


# What a features callable may return for one read.
FeatureResult = Union[None, Any, tuple]
# (fqn, entity_id, read time) -> FeatureResult
Features = Callable[[str, str, datetime], FeatureResult]
Timestamp = Union[datetime, str, None]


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
    if offset % timedelta(minutes=1):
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


def _json_field(handle: int, field: bytes) -> Any:
    """A field of a library object, decoded from its JSON text."""
    return json.loads(take_text(lib.fenra_JsonAny(handle, field)))


def _instruction(obj: Mapping[str, Any]) -> Instruction:
    op = obj["Operation"]
    try:
        op = InstructionOp(op)
    except ValueError:
        pass
    return Instruction(operation=op, fqn=obj["FQN"], entity_id=obj["EntityID"],
                       timestamp=_parse_time(obj["Timestamp"]), value=obj["Value"])


class _Reads:
    """Adapts a features callable to the library's callback protocol.

    The library calls the adapter with (fqn, entity_id, RFC 3339 time text,
    PyVal handle) and expects b"" for success or an error message as bytes.
    """

    __slots__ = ("features", "exception")

    def __init__(self, features: Features) -> None:
        self.features = features
        # The first exception the features callable raised, so that the
        # failed execution can name it as its cause.
        self.exception: Optional[BaseException] = None

    def __call__(self, fqn: str, entity_id: str, when: str, pyval: int) -> bytes:
        try:
            with Handle(pyval) as h:
                return self._read(fqn, entity_id, when, h.value)
        except BaseException as e:  # the library cannot carry an exception back
            if self.exception is None:
                self.exception = e
            message = str(e)
            message = "%s: %s" % (type(e).__name__, message) if message else type(e).__name__
            return message.replace("\0", " ").encode("utf-8", "replace")

    def _read(self, fqn: str, entity_id: str, when: str, pyval: int) -> bytes:
        result = self.features(fqn, entity_id, _parse_time(when))
        if result is None:
            return b""
        timestamp: Timestamp = None
        fresh = False
        if isinstance(result, tuple):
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
            text = json.dumps(value, separators=(",", ":"), allow_nan=False)
        except (TypeError, ValueError) as e:
            return _junk(fqn, "a value JSON cannot hold (%s)" % e)
        # Without a timestamp of its own the value belongs to the read's time.
        t = _time_handle(when if timestamp is None else timestamp)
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

    def __init__(self, program: str, fqn: str) -> None:
        self.fqn = fqn
        self._handle = Handle(_call(lib.fenra_New, _text(program, "program"),
                                    _text(fqn, "fqn")))

    def close(self) -> None:
        """Releases the compiled program now instead of at collection."""
        self._handle.close()

    def __enter__(self) -> "Runtime":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<fenra.Runtime %s%s>" % (self.fqn, " closed" if self._handle.closed else "")

    def exec(self, payload: Any = None, *, headers: Optional[Mapping[str, Any]] = None,
             entity_id: str = "", timestamp: Timestamp = None,
             features: Optional[Features] = None,
             payload_json: Union[str, bytes, None] = None) -> Response:
        """Runs the program's handler on one request.

        payload: any value json.dumps accepts (or payload_json: the JSON text
            itself, for a caller that already has it).
        headers: header name -> a str or a list of str.
        entity_id: the entity the request is for; "" for none.
        timestamp: the request time, an aware datetime or an RFC 3339 text;
            now when omitted. The program's time.now() returns it.
        features: answers the program's get_feature reads; called as
            features(fqn, entity_id, when) with `when` an aware datetime. It
            returns the value, or (value, timestamp) or (value, timestamp,
            fresh), or None when there is no value. A value without its own
            timestamp belongs to `when`. If it raises or returns something
            that cannot be sent, the read fails and so does the execution;
            the Error's __cause__ is then the exception raised, if any.
            Without features every read finds no value.

        Returns a Response; raises Error with the library's text on failure
        (for script failures the text is the script's backtrace).
        """
        rt = self._handle.value
        if payload_json is not None:
            if payload is not None:
                raise TypeError("give payload or payload_json, not both")
            body = payload_json.encode("utf-8") if isinstance(payload_json, str) else payload_json
            if b"\0" in body:
                raise ValueError("payload_json contains a zero byte")
        else:
            body = json.dumps(payload, separators=(",", ":")).encode("utf-8")
        eid = _text(entity_id, "entity_id")
        reads = _Reads(features) if features is not None else None
        req = _call(lib.fenra_PyExecReq, body, reads)
        try:
            if eid:
                lib.fenra_ExecRequest_EntityID_Set(req, eid)
            t = _time_handle(timestamp)
            try:
                lib.fenra_ExecRequest_Timestamp_Set(req, t)
            finally:
                release(t)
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
        if resp < 1:
            raise Error("the compiled program is gone")
        try:
            value = _json_field(resp, b"Value")
            when = _parse_time(_json_field(resp, b"Timestamp"))
            returned_eid = take_text(lib.fenra_ExecResponse_EntityID_Get(resp))
            instructions = [_instruction(i) for i in _json_field(resp, b"Instructions") or ()]
        finally:
            release(resp)
        return Response(value=value, timestamp=when, entity_id=returned_eid,
                        instructions=instructions)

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
