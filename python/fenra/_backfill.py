"""Runs a feature program over many requests: the rows of a pandas DataFrame.

`run_partition` turns one DataFrame of requests into one DataFrame of results,
row for row; fenra.backfill calls it once in this process and fenra.dask calls
it once per partition on the workers, so both give the same rows. pandas is
imported here and nowhere else in the package's core, so that `import fenra`
does not need it.

A batch of requests runs through fenra._batch.run_batch, the one place that executes.
"""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Optional, Union

import pandas as pd

import fenra
from fenra._batch import run_batch, runtime_for

# The output columns, in order.
COLUMNS = ("value", "timestamp", "entity_id", "instructions", "error")

# The feature table's columns, in order.
FEATURE_COLUMNS = ("fqn", "entity_id", "timestamp", "value")


# --- the columns of a request ------------------------------------------------------------

@dataclass(frozen=True)
class Spec:
    """Where a job finds each part of a request, and the program it runs."""

    program: str
    fqn: str
    payload: Union[str, tuple[str, ...]]  # one column of dicts or JSON, or columns
    entity_id: Optional[str]
    timestamp: str
    headers: Optional[str]

    @classmethod
    def make(cls, program: str, fqn: str, payload: Union[str, Iterable[str]],
             entity_id: Optional[str], timestamp: str, headers: Optional[str]) -> "Spec":
        if not isinstance(program, str):
            raise TypeError("program must be a str, not %s" % type(program).__name__)
        if not isinstance(fqn, str):
            raise TypeError("fqn must be a str, not %s" % type(fqn).__name__)
        if not isinstance(payload, str):
            payload = tuple(payload)
            if not payload or not all(isinstance(c, str) for c in payload):
                raise TypeError("payload must name a column or give a list of column names")
        if not isinstance(timestamp, str):
            raise TypeError("timestamp must name a column")
        for what, name in (("entity_id", entity_id), ("headers", headers)):
            if name is not None and not isinstance(name, str):
                raise TypeError("%s must name a column or be None" % what)
        return cls(program, fqn, payload, entity_id, timestamp, headers)

    def columns(self) -> list[str]:
        """The input columns the job reads."""
        cols = [self.payload] if isinstance(self.payload, str) else list(self.payload)
        cols += [c for c in (self.entity_id, self.timestamp, self.headers) if c is not None]
        return cols

    def check(self, columns: Iterable[Any], dtypes: Mapping[Any, Any]) -> None:
        """Raises a clear error when the frame lacks a column or holds zone-less times."""
        have = set(columns)
        missing = [c for c in self.columns() if c not in have]
        if missing:
            raise ValueError("the requests have no column %s (they have %s)"
                             % (", ".join(map(repr, missing)),
                                ", ".join(map(repr, columns)) or "none"))
        _check_time_dtype(dtypes[self.timestamp], "column %r" % self.timestamp)


def _check_time_dtype(dtype: Any, what: str) -> None:
    if pd.api.types.is_datetime64_dtype(dtype) and not isinstance(dtype, pd.DatetimeTZDtype):
        raise ValueError("%s holds times without a zone; give them one, for example with "
                         ".dt.tz_localize('UTC')" % what)


def _missing(v: Any) -> bool:
    return v is None or v is pd.NaT or v is pd.NA or (isinstance(v, float) and math.isnan(v))


def _entity_id(v: Any) -> str:
    """An entity id as the library takes it; a missing one is ""."""
    if isinstance(v, str):
        return v
    if _missing(v):
        return ""
    if isinstance(v, int) and not isinstance(v, bool):
        return str(v)
    if hasattr(v, "dtype") and pd.api.types.is_integer_dtype(v.dtype):
        return str(int(v))
    raise ValueError("want a str, not %s" % type(v).__name__)


def _times(s: "pd.Series", what: str) -> tuple["pd.Series", dict[int, str]]:
    """A column of request or feature times as UTC times to the microsecond.

    Returns the times (NaT where a row has none usable) and the rows' errors by
    position. A column of datetimes with a zone is taken as it is; any other
    column may hold aware datetimes and RFC 3339 texts.
    """
    _check_time_dtype(s.dtype, what)
    errors: dict[int, str] = {}
    if isinstance(s.dtype, pd.DatetimeTZDtype):
        out = s.dt.tz_convert("UTC")
        for i in (out.isna().to_numpy()).nonzero()[0]:
            errors[int(i)] = "timestamp: missing"
        return out.dt.floor("us"), errors
    values: list[Any] = []
    for i, v in enumerate(s.tolist()):
        t = None
        try:
            if _missing(v):
                raise ValueError("missing")
            if isinstance(v, str):
                try:
                    v = datetime.fromisoformat(v)
                except ValueError:
                    raise ValueError("%r is not an RFC 3339 time" % v) from None
            if not isinstance(v, datetime):
                raise ValueError("want a time, not %s" % type(v).__name__)
            if v.utcoffset() is None:
                raise ValueError("%s has no zone" % v.isoformat())
            t = pd.Timestamp(v).tz_convert("UTC")
        except (ValueError, OverflowError, pd.errors.OutOfBoundsDatetime) as e:
            errors[i] = "timestamp: %s" % e
        values.append(t)
    out = pd.Series(pd.to_datetime(values, utc=True), index=s.index)
    return out.dt.floor("us"), errors


# --- feature values as of a time ---------------------------------------------------------

class AsOfFeatures:
    """A table of feature values over time, read as of each request's time.

    A request with entity id E at time T reads, for feature F, the latest
    value of (F, E) whose timestamp is at or before T, with that timestamp;
    of rows with the same (F, E, timestamp) the last one counts. Reads of
    other entities find no value.
    """

    def __init__(self, frame: "pd.DataFrame") -> None:
        missing = [c for c in FEATURE_COLUMNS if c not in frame.columns]
        if missing:
            raise ValueError("the features have no column %s (they have %s)"
                             % (", ".join(map(repr, missing)),
                                ", ".join(map(repr, frame.columns)) or "none"))
        frame = frame.reset_index(drop=True)
        times, errors = _times(frame["timestamp"], "the features' column 'timestamp'")
        bad: list[str] = []
        fqns, ents = [], []
        for i, (f, e) in enumerate(zip(frame["fqn"].tolist(), frame["entity_id"].tolist())):
            if not isinstance(f, str):
                bad.append("features row %d: fqn: want a str, not %s" % (i, type(f).__name__))
            try:
                e = _entity_id(e)
            except ValueError as err:
                bad.append("features row %d: entity_id: %s" % (i, err))
            fqns.append(f)
            ents.append(e)
        bad += ["features row %d: %s" % (i, m) for i, m in sorted(errors.items())]
        if bad:
            more = " (and %d more)" % (len(bad) - 3) if len(bad) > 3 else ""
            raise ValueError("; ".join(bad[:3]) + more)
        values = [None if _missing(v) else v for v in frame["value"].tolist()]
        table = pd.DataFrame({"fqn": fqns, "entity_id": ents,
                              "t": times.reset_index(drop=True), "value": values})
        table = table[[v is not None for v in values]]
        table = table.drop_duplicates(["fqn", "entity_id", "t"], keep="last")
        # merge_asof needs each side sorted by time.
        self._by_fqn = {fqn: g.sort_values("t", kind="stable").reset_index(drop=True)
                        for fqn, g in table.groupby("fqn", sort=True)}

    @classmethod
    def from_parts(cls, *parts: "pd.DataFrame") -> "AsOfFeatures":
        """The table of the partitions of a Dask DataFrame, in their order."""
        return cls(pd.concat(parts, ignore_index=True) if parts
                   else pd.DataFrame(columns=list(FEATURE_COLUMNS)))

    def lookup(self, entities: list[str], times: "pd.Series") -> list[dict[str, tuple]]:
        """For each (entity, time), {fqn: (value, its timestamp)} of the values found."""
        found: list[dict[str, tuple]] = [{} for _ in entities]
        if not entities:
            return found
        left = pd.DataFrame({"entity_id": entities, "t": times.reset_index(drop=True),
                             "pos": range(len(entities))}).sort_values("t", kind="stable")
        wanted = set(entities)
        for fqn, right in self._by_fqn.items():
            right = right[right["entity_id"].isin(wanted)]
            if right.empty:
                continue
            right = right.assign(vt=right["t"])
            m = pd.merge_asof(left, right[["entity_id", "t", "value", "vt"]], on="t",
                              by="entity_id", direction="backward", allow_exact_matches=True)
            m = m[m["vt"].notna()]
            for pos, value, vt in zip(m["pos"].tolist(), m["value"].tolist(),
                                      m["vt"].dt.to_pydatetime().tolist()):
                found[pos][fqn] = (value, vt)
        return found


# --- one partition -----------------------------------------------------------------------

def _payloads(df: "pd.DataFrame", spec: Spec, errors: dict[int, str]) -> list[dict[str, Any]]:
    """Each row's payload as Runtime.exec's keyword arguments."""
    if isinstance(spec.payload, str):
        out = []
        for v in df[spec.payload].tolist():
            if isinstance(v, (str, bytes)):
                out.append({"payload_json": v})
            elif _missing(v):
                out.append({"payload": None})
            else:
                out.append({"payload": v})
        return out
    # One payload field per column; pandas' missing values are JSON's null and
    # times are their RFC 3339 text.
    cols = [df[c].tolist() for c in spec.payload]
    out = []
    for i, row in enumerate(zip(*cols)):
        payload = {}
        for name, v in zip(spec.payload, row):
            if _missing(v):
                v = None
            elif isinstance(v, datetime):
                if v.utcoffset() is None:
                    errors.setdefault(i, "payload: column %r holds a time without a zone"
                                      % name)
                v = v.isoformat()
            payload[name] = v
        out.append({"payload": payload})
    return out


def _error_text(e: BaseException) -> str:
    if isinstance(e, fenra.Error):
        return str(e)
    message = str(e)
    return "%s: %s" % (type(e).__name__, message) if message else type(e).__name__


def _instructions_json(resp: "fenra.Response") -> str:
    text = getattr(resp, "_instructions_json", None)
    if isinstance(text, str):
        return text
    return json.dumps([{"Operation": int(i.operation), "FQN": i.fqn, "EntityID": i.entity_id,
                        "Timestamp": i.timestamp.isoformat(), "Value": i.value}
                       for i in resp.instructions], separators=(",", ":"))


def empty_result(index: "pd.Index") -> "pd.DataFrame":
    """The result of no rows, with the output's columns and types."""
    return pd.DataFrame({
        "value": pd.Series([], dtype=object),
        "timestamp": pd.Series([], dtype="datetime64[ns, UTC]"),
        "entity_id": pd.Series([], dtype=object),
        "instructions": pd.Series([], dtype=object),
        "error": pd.Series([], dtype=object),
    }, index=index[:0])


def run_partition(df: "pd.DataFrame", spec: Spec,
                  features: Union[None, Mapping, Callable, AsOfFeatures] = None
                  ) -> "pd.DataFrame":
    """Runs the program on every row of df; the result has df's index, row for row.

    A row whose request cannot be built or whose execution fails has its
    error's text in the column "error" and None elsewhere.
    """
    n = len(df)
    if n == 0:
        return empty_result(df.index)
    rt = runtime_for(spec.program, spec.fqn)
    times, errors = _times(df[spec.timestamp], "column %r" % spec.timestamp)
    requests = _payloads(df, spec, errors)
    entity_ids = [""] * n
    if spec.entity_id is not None:
        for i, v in enumerate(df[spec.entity_id].tolist()):
            try:
                entity_ids[i] = _entity_id(v)
            except ValueError as e:
                errors.setdefault(i, "entity_id: %s" % e)
    headers = df[spec.headers].tolist() if spec.headers is not None else None
    when = times.dt.to_pydatetime()
    for i, req in enumerate(requests):
        req["entity_id"] = entity_ids[i]
        req["timestamp"] = when[i]
        if headers is not None and not _missing(headers[i]):
            req["headers"] = headers[i]

    todo = [i for i in range(n) if i not in errors]
    results: list[Any] = [None] * n
    if isinstance(features, AsOfFeatures):
        values = features.lookup([entity_ids[i] for i in todo], times.iloc[todo])
        # A batch's features are one mapping, so a batch holds at most one request
        # of each entity: the k-th batch runs the k-th request of every entity.
        seen: dict[str, int] = {}
        batches: list[list[int]] = []
        for j, i in enumerate(todo):
            k = seen.get(entity_ids[i], 0)
            seen[entity_ids[i]] = k + 1
            if k == len(batches):
                batches.append([])
            batches[k].append(j)
        for batch in batches:
            mapping = {(fqn, entity_ids[todo[j]]): found
                       for j in batch for fqn, found in values[j].items()}
            rows = [todo[j] for j in batch]
            for i, r in zip(rows, run_batch(rt, [requests[i] for i in rows], mapping)):
                results[i] = r
    else:
        for i, r in zip(todo, run_batch(rt, [requests[i] for i in todo], features)):
            results[i] = r

    value: list[Any] = [None] * n
    stamp: list[Any] = [None] * n
    eid: list[Any] = [None] * n
    instructions: list[Any] = [None] * n
    error: list[Any] = [None] * n
    for i, r in enumerate(results):
        if i in errors:
            error[i] = errors[i]
            continue
        if isinstance(r, BaseException):
            error[i] = _error_text(r)
            continue
        try:
            t = r.timestamp
            try:
                stamp[i] = pd.Timestamp(t)
            except (OverflowError, pd.errors.OutOfBoundsDatetime):
                raise ValueError("timestamp: the value's time %s is outside the times pandas "
                                 "holds (%s to %s)" % (t.isoformat(), pd.Timestamp.min.year,
                                                        pd.Timestamp.max.year)) from None
            instructions[i] = _instructions_json(r)
        except Exception as e:  # also a time outside what datetime holds
            stamp[i] = instructions[i] = None
            error[i] = str(e) if isinstance(e, ValueError) else _error_text(e)
            continue
        value[i] = r.value
        eid[i] = r.entity_id
    return pd.DataFrame({
        "value": pd.Series(value, index=df.index, dtype=object),
        "timestamp": pd.Series(pd.to_datetime(stamp, utc=True), index=df.index),
        "entity_id": pd.Series(eid, index=df.index, dtype=object),
        "instructions": pd.Series(instructions, index=df.index, dtype=object),
        "error": pd.Series(error, index=df.index, dtype=object),
    })


def features_for_pandas(features: Any) -> Union[None, Mapping, Callable, AsOfFeatures]:
    """The features argument of a one-process backfill, ready for run_partition."""
    if features is None or isinstance(features, AsOfFeatures):
        return features
    if isinstance(features, pd.DataFrame):
        return AsOfFeatures(features)
    if isinstance(features, Mapping) or callable(features):
        return features
    raise TypeError("features must be a mapping, a callable or a DataFrame of %s, not %s"
                    % (", ".join(FEATURE_COLUMNS), type(features).__name__))


def backfill(rows: Union["pd.DataFrame", Iterable[Mapping[str, Any]]], program: str, fqn: str,
             *, payload: Union[str, Iterable[str]] = "payload",
             entity_id: Optional[str] = "entity_id", timestamp: str = "timestamp",
             headers: Optional[str] = None, features: Any = None) -> "pd.DataFrame":
    """fenra.backfill: runs a feature program on every request of rows, in this process."""
    spec = Spec.make(program, fqn, payload, entity_id, timestamp, headers)
    fenra.Runtime(program, fqn).close()  # a compile error fails the job here, once
    if not isinstance(rows, pd.DataFrame):
        rows = pd.DataFrame(list(rows))
    spec.check(rows.columns, rows.dtypes)
    return run_partition(rows, spec, features_for_pandas(features))
