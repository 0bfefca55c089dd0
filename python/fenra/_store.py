"""MemoryStore: features kept in this process, read and written by programs.

    store = fenra.MemoryStore({"clicks.default": {"u1": 3}})
    rt.exec(payload, entity_id="u1", store=store)   # reads from it, applies the instructions
    store.get("clicks.default", "u1")

The store is the library's in-memory engine: a program's get_feature reads
it, and its set/append/incr/update instructions are applied to it in order
after a successful execution, with the engine's rules:

- set stores the value; update replaces a stored value and fails with
  "feature not found" when there is none;
- append adds the value to the stored list (a list value adds each of its
  items; a stored scalar becomes the list's first item; a new list when
  absent);
- incr adds a number to the stored number (from zero when absent); two
  integers stay an integer, anything else gives a float; a non-number on
  either side fails;
- every write stamps the instruction's timestamp.

Values cross as JSON does on the request bridge: a number seeded from
Python is a 64-bit float (an exact integer when a float cannot hold it),
and reads back as an int when it is integral.
The entity id "" holds a value for every entity without its own.
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterator, Mapping
from datetime import datetime
from typing import Any, Optional, Union

import fenra  # the package is initialised by the time these functions run

__all__ = ["MemoryStore"]

_ENTRY_KEYS = frozenset(("value", "timestamp"))

Seed = Union[Mapping[str, Any], list, str, "os.PathLike[str]", None]


def _native_module() -> Any:
    native = fenra._native
    if native is None or not hasattr(native, "MemoryStore"):
        raise fenra.Error("MemoryStore needs the fast path (fenra._native), which is not built")
    return native


def _time_text(when: Union[datetime, str, None]) -> str:
    """A timestamp argument as RFC 3339 text; "" (the zero time) for None."""
    if when is None:
        return ""
    if isinstance(when, datetime):
        return fenra._rfc3339(when)
    if isinstance(when, str):
        return when
    raise TypeError("timestamp must be a datetime or an RFC 3339 str, not %s"
                    % type(when).__name__)


def _is_entry(v: Any) -> bool:
    """Whether a seed entry is {"value": ..., "timestamp": ...} rather than a bare value."""
    return isinstance(v, Mapping) and "value" in v and set(v) <= _ENTRY_KEYS


class MemoryStore:
    """Features by (FQN, entity id), each a value and its timestamp.

    seed: a dict {fqn: {entity_id: value}} (a value may be given as
    {"value": v, "timestamp": "RFC 3339"}; {fqn: value} with a value that
    is not an object gives every entity that value), a list of {"fqn",
    "entity_id", "value", "timestamp"} records, or the path of a JSON file
    holding either. to_dict() writes the first form back.
    """

    def __init__(self, seed: Seed = None) -> None:
        self._native = _native_module().MemoryStore()
        if seed is not None:
            self.load(seed)

    def load(self, seed: Seed) -> "MemoryStore":
        """Adds the features of a dict, a list of records or a JSON file."""
        where = "seed"
        if isinstance(seed, (str, os.PathLike)):
            where = os.fspath(seed)
            with open(where, encoding="utf-8") as f:
                try:
                    seed = json.load(f)
                except json.JSONDecodeError as e:
                    raise ValueError("%s: not JSON: %s" % (where, e)) from None
        if isinstance(seed, Mapping):
            for fqn, entities in seed.items():
                if not isinstance(entities, Mapping):
                    # {fqn: value}, as the command-line tool's --features file
                    # gives it: the value of every entity.
                    self._put("%s[%r]" % (where, fqn), fqn, "", entities, None)
                    continue
                for entity_id, v in entities.items():
                    self._seed_one(where, fqn, entity_id, v)
        elif isinstance(seed, list):
            for i, rec in enumerate(seed):
                if not isinstance(rec, Mapping) or "fqn" not in rec or "value" not in rec:
                    raise ValueError('%s[%d]: want {"fqn", "entity_id", "value", "timestamp"}'
                                     % (where, i))
                extra = set(rec) - {"fqn", "entity_id", "value", "timestamp"}
                if extra:
                    raise ValueError("%s[%d]: unknown key %s" % (where, i, sorted(extra)[0]))
                self._put("%s[%d]" % (where, i), rec["fqn"], rec.get("entity_id", ""),
                          rec["value"], rec.get("timestamp"))
        else:
            raise TypeError("seed must be a dict, a list or a file path, not %s"
                            % type(seed).__name__)
        return self

    def _seed_one(self, where: str, fqn: Any, entity_id: Any, v: Any) -> None:
        at = "%s[%r][%r]" % (where, fqn, entity_id)
        if _is_entry(v):
            self._put(at, fqn, entity_id, v["value"], v.get("timestamp"))
        else:
            self._put(at, fqn, entity_id, v, None)

    def _put(self, at: str, fqn: Any, entity_id: Any, value: Any, timestamp: Any) -> None:
        try:
            self.set(fqn, entity_id, value, timestamp)
        except (TypeError, ValueError) as e:
            raise type(e)("%s: %s" % (at, e)) from None

    def set(self, fqn: str, entity_id: str, value: Any,
            timestamp: Union[datetime, str, None] = None) -> None:
        """Stores a value as set_feature would; without a timestamp it has the
        zero time (0001-01-01T00:00:00Z). entity_id "" sets it for every entity
        without a value of its own."""
        fenra._text(fqn, "fqn")
        fenra._text(entity_id, "entity_id")
        try:
            text = fenra._encode_strict(value)
        except (TypeError, ValueError) as e:
            raise ValueError("value cannot be held by JSON (%s)" % e) from None
        self._native.put(fqn, entity_id, text, _time_text(timestamp))

    def get(self, fqn: str, entity_id: str, default: Any = None) -> Any:
        """The value a program's get_feature would read: the entity's own, else
        the every-entity one (entity id ""), else `default`."""
        e = self.entry(fqn, entity_id)
        return default if e is None else e[0]

    def entry(self, fqn: str, entity_id: str) -> Optional[tuple[Any, datetime]]:
        """(value, timestamp) as get_feature reads it, or None."""
        fenra._text(fqn, "fqn")
        fenra._text(entity_id, "entity_id")
        found = self._native.lookup(fqn, entity_id)
        if found is None:
            return None
        return json.loads(found[0]), fenra._parse_time(found[1])

    def __contains__(self, key: tuple[str, str]) -> bool:
        return self.entry(*key) is not None

    def __len__(self) -> int:
        """How many (fqn, entity id) entries the store holds."""
        return len(self._native)

    def __iter__(self) -> Iterator[tuple[str, str]]:
        """The (fqn, entity id) keys, sorted."""
        return iter([(fqn, eid) for fqn, eid, _, _ in self._native.items()])

    def clear(self) -> None:
        """Forgets every feature."""
        self._native.clear()

    def to_dict(self) -> dict[str, dict[str, dict[str, Any]]]:
        """{fqn: {entity_id: {"value": v, "timestamp": "RFC 3339"}}}: the
        store's content, in the form MemoryStore() and load() read."""
        out: dict[str, dict[str, dict[str, Any]]] = {}
        for fqn, eid, value, ts in self._native.items():
            out.setdefault(fqn, {})[eid] = {"value": json.loads(value), "timestamp": ts}
        return out

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes to_dict() as a JSON file that MemoryStore(path) reads back."""
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.to_dict(), f, indent=2, sort_keys=True)
            f.write("\n")

    def __repr__(self) -> str:
        return "<fenra.MemoryStore %d entries>" % len(self)
