"""Runs a feature program over a Dask DataFrame of requests, partition by partition.

    import fenra.dask
    from distributed import Client

    client = Client()                        # or Client("tcp://scheduler:8786")
    out = fenra.dask.backfill(requests, program_text, "score.shop",
                              features=feature_history)
    out.to_parquet("training/")

Each partition runs as one batch on a worker, through the same code as
fenra.backfill in one process, so both give the same rows. The program is
compiled once per worker process. The workers need the fenra package and
libfenra.so (FENRA_LIBRARY) as the client has them.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any, Optional, Union

import dask
import dask.dataframe as dd

import fenra
from fenra import _backfill

__all__ = ["backfill"]


def _features(features: Any) -> Any:
    """The features argument as one graph node that every partition's task reads."""
    if features is None:
        return None
    if isinstance(features, dd.DataFrame):
        missing = [c for c in _backfill.FEATURE_COLUMNS if c not in features.columns]
        if missing:
            raise ValueError("the features have no column %s (they have %s)"
                             % (", ".join(map(repr, missing)),
                                ", ".join(map(repr, features.columns)) or "none"))
        _backfill._check_time_dtype(features.dtypes["timestamp"],
                                    "the features' column 'timestamp'")
        # Built once, on one worker, and sent to each worker that runs a partition.
        return dask.delayed(_backfill.AsOfFeatures.from_parts, pure=True)(
            *features.to_delayed())
    features = _backfill.features_for_pandas(features)
    if isinstance(features, (Mapping, _backfill.AsOfFeatures)):
        return dask.delayed(features, pure=True, traverse=False)
    return features


def backfill(frame: dd.DataFrame, program: str, fqn: str, *,
             payload: Union[str, Iterable[str]] = "payload",
             entity_id: Optional[str] = "entity_id", timestamp: str = "timestamp",
             headers: Optional[str] = None, features: Any = None,
             progress: bool = False) -> dd.DataFrame:
    """Runs a feature program on every request of a Dask DataFrame.

    The arguments are those of fenra.backfill; features may also be a Dask
    DataFrame of (fqn, entity_id, timestamp, value), read as of each
    request's time. A mapping or a pandas table of features is sent to each
    worker once.

    Returns a lazy Dask DataFrame with frame's partitions and index and the
    columns value, timestamp, entity_id, instructions (JSON text) and error.
    With progress=True the result is computed now (persisted) while a
    progress bar shows in the terminal, and the persisted frame is returned.
    """
    if not isinstance(frame, dd.DataFrame):
        raise TypeError("frame must be a dask DataFrame, not %s; for a pandas DataFrame "
                        "use fenra.backfill" % type(frame).__name__)
    spec = _backfill.Spec.make(program, fqn, payload, entity_id, timestamp, headers)
    fenra.Runtime(program, fqn).close()  # a compile error fails the job here, once
    spec.check(frame.columns, frame.dtypes)
    meta = _backfill.empty_result(frame._meta.index)
    out = frame.map_partitions(_backfill.run_partition, spec, _features(features), meta=meta,
                               token="fenra-backfill-" + fqn, align_dataframes=False)
    if progress:
        out = _persist_with_progress(out)
    return out


def _persist_with_progress(out: dd.DataFrame) -> dd.DataFrame:
    try:
        from distributed import get_client, progress as show
        client = get_client()
    except (ImportError, ValueError):
        client = None
    if client is None:
        from dask.diagnostics import ProgressBar
        with ProgressBar():
            return out.persist()
    out = client.persist(out)
    show(out)  # in a terminal it returns when the partitions are done
    return out
