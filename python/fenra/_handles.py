"""Ownership of library handles from Python.

Every object the library returns is registered with a count of 0. A Handle
takes it (IncRef) when it is made and lets it go (DecRef) when it is closed or
collected, whichever comes first, so the registry entry disappears once no
Python object refers to it.
"""

from __future__ import annotations

import weakref

from fenra._lib import lib

# Bound once: the finaliser must not look names up in module globals, which
# may already be cleared while the interpreter shuts down.
_inc_ref = lib.IncRef
_dec_ref = lib.DecRef


class Handle:
    """Owns one reference to a registry entry of the library.

    The reference is released by close(), by leaving a `with` block, or when
    the object is collected; it is released exactly once.
    """

    __slots__ = ("_value", "_finalizer", "__weakref__")

    def __init__(self, value: int) -> None:
        if value < 1:
            raise ValueError("not a handle: %d" % value)
        _inc_ref(value)
        self._value = value
        self._finalizer = weakref.finalize(self, _dec_ref, value)

    @property
    def value(self) -> int:
        """The handle number; ValueError once the handle is closed."""
        if not self._finalizer.alive:
            raise ValueError("handle %d is closed" % self._value)
        return self._value

    @property
    def closed(self) -> bool:
        """Whether the reference has been released."""
        return not self._finalizer.alive

    def close(self) -> None:
        """Releases the reference now; later calls do nothing."""
        self._finalizer()

    def __enter__(self) -> "Handle":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __int__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return "<fenra.Handle %d %s>" % (self._value, state)


def release(value: int) -> None:
    """Removes an entry nobody took: takes it and lets it go at once."""
    if value >= 1:
        _inc_ref(value)
        _dec_ref(value)


def num_handles() -> int:
    """The number of entries in the library's handle registry."""
    return lib.NumHandles()
