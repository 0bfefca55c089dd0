"""The handle registry seen from a host process: numbering, counting, release,
and the text and failure conventions every export shares."""

import ctypes
import unittest

from fenra._lib import lib, take_text
import fenra._records  # noqa: F401  (declares the record and list exports)

# What the registry looked like on the fresh library, recorded in
# setUpModule before any test registers anything (each test file runs in a
# process of its own).
FRESH = {}


def setUpModule():
    FRESH["count_before"] = lib.NumHandles()
    FRESH["first"] = lib.fenra_ExecRequest_CTor()
    FRESH["count_after_first"] = lib.NumHandles()
    FRESH["second"] = lib.Slice_int64_CTor()
    lib.IncRef(1)
    lib.DecRef(1)
    FRESH["count_after_release"] = lib.NumHandles()
    FRESH["third"] = lib.fenra_Instruction_CTor()


def registered(handle):
    """Whether a handle names an entry, told by an export that reads it."""
    try:
        lib.Slice_int64_elem(handle, 0)
    except RuntimeError as e:
        return "is not registered" not in str(e)
    return True


def pending_error():
    ctypes.pythonapi.PyErr_Occurred.restype = ctypes.c_void_p
    return ctypes.pythonapi.PyErr_Occurred()


class FreshLibraryTest(unittest.TestCase):
    def test_handles_count_from_one_and_are_never_reused(self):
        self.assertEqual(FRESH["count_before"], 0)
        self.assertEqual(FRESH["first"], 1)
        self.assertEqual(FRESH["count_after_first"], 1)
        self.assertEqual(FRESH["second"], 2)
        # IncRef then DecRef on 1 removed it; the next handle is 3, not 1.
        self.assertEqual(FRESH["count_after_release"], 1)
        self.assertEqual(FRESH["third"], 3)
        self.assertFalse(registered(1))


class CountTest(unittest.TestCase):
    def test_entry_lives_while_its_count_is_positive(self):
        h = lib.Slice_int64_CTor()
        n = lib.NumHandles()
        lib.IncRef(h)
        lib.IncRef(h)
        lib.DecRef(h)
        self.assertTrue(registered(h))
        self.assertEqual(lib.NumHandles(), n)
        lib.DecRef(h)
        self.assertFalse(registered(h))
        self.assertEqual(lib.NumHandles(), n - 1)

    def test_decref_without_incref_releases_once(self):
        keep = lib.Slice_int64_CTor()
        h = lib.Slice_int64_CTor()
        lib.Slice_int64_append(h, 7)
        n = lib.NumHandles()
        lib.DecRef(h)  # count 0 -> below zero: the entry goes
        self.assertEqual(lib.NumHandles(), n - 1)
        self.assertFalse(registered(h))
        lib.DecRef(h)  # nothing left to release
        lib.IncRef(h)
        self.assertEqual(lib.NumHandles(), n - 1)
        self.assertTrue(registered(keep))

    def test_numbers_that_name_nothing_change_nothing(self):
        h = lib.Slice_int64_CTor()
        lib.IncRef(h)
        n = lib.NumHandles()
        never = h + 1000
        for op, arg in [(lib.IncRef, 0), (lib.IncRef, -1), (lib.DecRef, 0),
                        (lib.DecRef, -5), (lib.DecRef, never), (lib.IncRef, never)]:
            with self.subTest(op=op.__name__, handle=arg):
                op(arg)
                self.assertEqual(lib.NumHandles(), n)
                self.assertTrue(registered(h))
        # A number given out later was never counted by the IncRef above.
        later = [lib.Slice_int64_CTor() for _ in range(1001)]
        self.assertIn(never, later)
        lib.DecRef(never)
        self.assertFalse(registered(never))

    def test_every_result_object_gets_a_new_handle(self):
        req = lib.fenra_ExecRequest_CTor()
        a = lib.fenra_ExecRequest_Timestamp_Get(req)
        b = lib.fenra_ExecRequest_Timestamp_Get(req)
        self.assertNotEqual(a, b)
        self.assertGreater(b, a)

    def test_registering_no_object_gives_minus_one(self):
        req = lib.fenra_ExecRequest_CTor()
        n = lib.NumHandles()
        self.assertEqual(lib.fenra_ExecRequest_Payload_Get(req), -1)
        self.assertEqual(lib.NumHandles(), n)
        self.assertIsNone(pending_error())

    def test_field_handle_keeps_its_record_alive(self):
        resp = lib.fenra_ExecResponse_CTor()
        lst = lib.fenra_ExecResponse_Instructions_Get(resp)
        lib.IncRef(lst)
        lib.DecRef(resp)
        self.assertFalse(registered(resp))
        ins = lib.fenra_Instruction_CTor()
        lib.fenra_Instruction_FQN_Set(ins, b"a.b")
        lib.Slice_fenra_Instruction_append(lst, ins)
        self.assertEqual(lib.Slice_fenra_Instruction_len(lst), 1)
        elem = lib.Slice_fenra_Instruction_elem(lst, 0)
        lib.DecRef(lst)
        self.assertEqual(take_text(lib.fenra_Instruction_FQN_Get(elem)), "a.b")


class ConventionTest(unittest.TestCase):
    def test_null_text_reads_as_empty(self):
        req = lib.fenra_ExecRequest_CTor()
        lib.fenra_ExecRequest_EntityID_Set(req, b"x")
        lib.fenra_ExecRequest_EntityID_Set(req, None)
        self.assertEqual(take_text(lib.fenra_ExecRequest_EntityID_Get(req)), "")

        lst = lib.Slice_string_CTor()
        lib.Slice_string_append(lst, None)
        self.assertEqual(lib.Slice_string_len(lst), 1)
        self.assertEqual(take_text(lib.Slice_string_elem(lst, 0)), "")

        m = lib.Map_string_Slice_string_CTor()
        lib.Map_string_Slice_string_set(m, None, lst)
        self.assertEqual(lib.Map_string_Slice_string_contains(m, b""), 1)
        self.assertEqual(lib.Map_string_Slice_string_contains(m, None), 1)
        lib.Map_string_Slice_string_delete(m, None)
        self.assertEqual(lib.Map_string_Slice_string_len(m), 0)

    def test_texts_cross_as_utf8_copies(self):
        ins = lib.fenra_Instruction_CTor()
        buf = ctypes.create_string_buffer("klick\u00e9.d\u00e9faut".encode())
        lib.fenra_Instruction_FQN_Set(ins, buf)
        buf.value = b"changed"  # the library kept its own copy
        self.assertEqual(take_text(lib.fenra_Instruction_FQN_Get(ins)),
                         "klick\u00e9.d\u00e9faut")

    def test_failure_raises_one_runtime_error_with_the_text(self):
        lst = lib.Slice_int64_CTor()
        with self.assertRaises(RuntimeError) as cm:
            lib.Slice_int64_elem(lst, 0)
        self.assertEqual(str(cm.exception), "index 0 out of range for a list of length 0")
        self.assertIsNone(pending_error())
        # The next call runs normally.
        self.assertEqual(lib.Slice_int64_len(lst), 0)


if __name__ == "__main__":
    unittest.main()
