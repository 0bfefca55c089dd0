"""fenra.dask.backfill on a real LocalCluster of two worker processes.

The rows through Dask must be exactly those of fenra.backfill in one process,
also when a worker process is killed in the middle of the job.
"""

import contextlib
import io
import os
import signal
import unittest

import dask.dataframe as dd
import pandas as pd
from distributed import Client, LocalCluster, wait

import fenra
import fenra.dask
import fixture
from fixture import FQN, PROGRAM


def compiles():
    """How many programs this worker process has compiled."""
    from fenra import _batch
    return _batch._compiles


class DaskBackfillTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   dashboard_address=None, scheduler_port=0)
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def assert_same_rows(self, got, want):
        self.assertTrue(got.index.is_unique, "a row came back twice")
        pd.testing.assert_frame_equal(got, want)

    def test_same_rows_as_one_process(self):
        requests = fixture.requests()
        history = fixture.history()
        want = fenra.backfill(requests, PROGRAM, FQN, features=history)
        self.assertGreater(want["error"].notna().sum(), 5)
        self.assertGreater(want["error"].isna().sum(), 30)
        before = sum(self.client.run(compiles).values())
        cases = [
            ("history as a Dask DataFrame", dd.from_pandas(history, npartitions=3)),
            ("history as a pandas DataFrame", history),
        ]
        for name, features in cases:
            with self.subTest(name):
                out = fenra.dask.backfill(dd.from_pandas(requests, npartitions=5), PROGRAM,
                                          FQN, features=features)
                self.assertEqual(out.npartitions, 5)
                self.assert_same_rows(out.compute(), want)
        # Compiled at most once per worker process, not once per partition or row.
        self.assertLessEqual(sum(self.client.run(compiles).values()) - before, 2)

    def test_job_errors_before_anything_runs(self):
        requests = dd.from_pandas(fixture.requests(20), npartitions=2)
        naive = fixture.history().assign(timestamp=lambda h: h["timestamp"].dt.tz_localize(None))
        cases = [
            (dict(frame=requests.compute()), TypeError, "use fenra.backfill"),
            (dict(program="def handle(**kw):\n    pass\n"), fenra.Error, "handler"),
            (dict(entity_id="user"), ValueError, "no column 'user'"),
            (dict(features=dd.from_pandas(naive, npartitions=2)), ValueError,
             "the features' column 'timestamp' holds times without a zone"),
            (dict(features=dd.from_pandas(fixture.history()[["fqn", "value"]], 1)),
             ValueError, "the features have no column 'entity_id', 'timestamp'"),
        ]
        for kw, error, text in cases:
            with self.subTest(kw=sorted(kw)):
                frame = kw.pop("frame", requests)
                program = kw.pop("program", PROGRAM)
                with self.assertRaises(error) as cm:
                    fenra.dask.backfill(frame, program, FQN, **kw)
                self.assertIn(text, str(cm.exception))

    def test_progress_bar(self):
        requests = fixture.requests(20)
        want = fenra.backfill(requests, PROGRAM, FQN, features={"clicks.shop": 1})
        shown = io.StringIO()
        with contextlib.redirect_stdout(shown):
            out = fenra.dask.backfill(dd.from_pandas(requests, npartitions=2), PROGRAM, FQN,
                                      features={"clicks.shop": 1}, progress=True)
        self.assertIn("100% Completed", shown.getvalue())
        self.assert_same_rows(out.compute(), want)

    def test_killed_worker(self):
        # Partitions slow enough (a loop in the handler that leaves the results as
        # they are) that the job is still running when a worker dies.
        want = fenra.backfill(fixture.requests(96), PROGRAM, FQN, features=fixture.history())
        requests = fixture.requests(96, spin=200000)
        out = fenra.dask.backfill(dd.from_pandas(requests, npartitions=12), PROGRAM, FQN,
                                  features=fixture.history())
        pids = self.client.run(os.getpid)
        parts = self.client.compute(out.to_delayed())
        wait(parts, return_when="FIRST_COMPLETED")
        busy = [w for w, keys in self.client.processing().items() if keys]
        self.assertTrue(busy, "the job ended before a worker could be killed")
        os.kill(pids[busy[0]], signal.SIGKILL)
        got = pd.concat(self.client.gather(parts))
        self.assert_same_rows(got, want)
        self.assertNotIn(pids[busy[0]], self.client.run(os.getpid).values())


if __name__ == "__main__":
    unittest.main()
