"""Lists, header maps and records through the C interface, from a host
process."""

import ctypes
import unittest

from fenra._lib import lib, take_text
from fenra._records import LIST_FAMILIES


def text_arg(v):
    return v.encode() if isinstance(v, str) else v


class Family:
    """The six list exports of one element type, with values as Python sees
    them (texts as str, instructions as their FQN)."""

    def __init__(self, name):
        self.name = name
        self.fn = {op: getattr(lib, "Slice_%s_%s" % (name, op))
                   for op in ("CTor", "len", "elem", "subslice", "set", "append")}

    def new(self, values=()):
        h = self.fn["CTor"]()
        for v in values:
            self.append(h, v)
        return h

    def len(self, h):
        return self.fn["len"](h)

    def arg(self, v):
        if self.name == "string":
            return text_arg(v)
        if self.name == "fenra_Instruction":
            ins = lib.fenra_Instruction_CTor()
            lib.fenra_Instruction_FQN_Set(ins, text_arg(v))
            return ins
        return v

    def get(self, h, i):
        r = self.fn["elem"](h, i)
        if self.name == "string":
            return take_text(r)
        if self.name == "fenra_Instruction":
            return take_text(lib.fenra_Instruction_FQN_Get(r))
        return r

    def set(self, h, i, v):
        self.fn["set"](h, i, self.arg(v))

    def append(self, h, v):
        self.fn["append"](h, self.arg(v))

    def sub(self, h, start, end):
        return self.fn["subslice"](h, start, end)

    def values(self, h):
        return [self.get(h, i) for i in range(self.len(h))]


# Per family: five distinct element values that read back unchanged.
SAMPLES = {
    "bool": [1, 0, 1, 1, 0],
    "byte": [1, 200, 255, 0, 7],
    "float32": [1.5, -2.25, 3.0, 0.5, 0.125],
    "float64": [0.1, -1e300, 2.5, 5e-324, 7.0],
    "int": [1, -2, 2**62, -(2**63), 2**63 - 1],
    "int16": [1, -2, 32767, -32768, 5],
    "int32": [1, -2, 2**31 - 1, -(2**31), 5],
    "int64": [1, -2, 2**63 - 1, -(2**63), 5],
    "int8": [1, -2, 127, -128, 5],
    "rune": [0x41, 0x1F600, 0x10FFFF, 0, 5],
    "string": ["a", "\u00e9t\u00e9", "", "\U0001F600", "e"],
    "uint": [1, 2, 2**64 - 1, 2**63, 5],
    "uint16": [1, 2, 65535, 0, 5],
    "uint32": [1, 2, 2**32 - 1, 0, 5],
    "uint64": [1, 2**63, 2**64 - 1, 0, 5],
    "uint8": [1, 128, 255, 0, 5],
    "fenra_Instruction": ["a.x", "b.x", "c.x", "d.x", "e.x"],
}


class ListFamilyTest(unittest.TestCase):
    def families(self):
        self.assertEqual(sorted(SAMPLES), sorted(LIST_FAMILIES))
        for name in sorted(LIST_FAMILIES):
            with self.subTest(family=name):
                yield Family(name), SAMPLES[name]

    def test_new_list_is_empty_and_appends_keep_order(self):
        for f, v in self.families():
            h = f.new()
            self.assertEqual(f.len(h), 0)
            for x in v[:3]:
                f.append(h, x)
            self.assertEqual(f.values(h), v[:3])

    def test_set_replaces_one_element(self):
        for f, v in self.families():
            h = f.new(v[:3])
            f.set(h, 1, v[3])
            self.assertEqual(f.values(h), [v[0], v[3], v[2]])

    def test_index_outside_the_length_is_refused(self):
        for f, v in self.families():
            h = f.new(v[:3])
            for i in (-1, 3, 4, 2**62):
                with self.assertRaisesRegex(RuntimeError,
                                            "index %d out of range for a list of length 3" % i):
                    f.get(h, i)
                with self.assertRaisesRegex(RuntimeError, "out of range"):
                    f.set(h, i, v[4])
            self.assertEqual(f.values(h), v[:3])

    def test_subslice_shares_the_buffer(self):
        for f, v in self.families():
            # Four appends to a new list give length 4 and capacity 4.
            whole = f.new(v[:4])
            part = f.sub(whole, 1, 3)
            self.assertEqual(f.values(part), v[1:3])
            f.set(part, 0, v[4])
            self.assertEqual(f.get(whole, 1), v[4])
            # The part has capacity 3, so its append lands on element 3 of
            # the whole list.
            f.append(part, v[0])
            self.assertEqual(f.values(whole), [v[0], v[4], v[2], v[0]])
            self.assertEqual(f.len(part), 3)
            self.assertEqual(f.len(f.sub(part, 0, 3)), 3)
            with self.assertRaisesRegex(RuntimeError, "capacity 3"):
                f.sub(part, 0, 4)

    def test_append_past_capacity_moves_to_a_new_buffer(self):
        for f, v in self.families():
            whole = f.new(v[:4])
            view = f.sub(whole, 0, 4)
            f.append(whole, v[4])  # full: the whole list moves
            f.set(whole, 0, v[1])
            self.assertEqual(f.values(view), v[:4])
            self.assertEqual(f.values(whole), [v[1]] + v[1:5])
            # The old buffer is still shared by views made before the move.
            f.set(view, 3, v[0])
            self.assertEqual(f.get(whole, 3), v[3])

    def test_empty_subslices(self):
        for f, v in self.families():
            h = f.new(v[:4])
            self.assertEqual(f.len(f.sub(h, 4, 4)), 0)
            self.assertEqual(f.len(f.sub(f.new(), 0, 0)), 0)
            # A handle that names nothing is an empty list: (0, 0) only.
            for nothing in (0, -3, 2**62):
                e = f.sub(nothing, 0, 0)
                self.assertGreater(e, 0)
                self.assertEqual(f.len(e), 0)
                f.append(e, v[0])
                self.assertEqual(f.values(e), v[:1])

    def test_subslice_bounds_outside_the_capacity_are_refused(self):
        for f, v in self.families():
            h = f.new(v[:3])  # capacity 4
            for start, end in [(2, 1), (-1, 0), (0, 5), (5, 5), (0, -1)]:
                with self.assertRaisesRegex(
                        RuntimeError,
                        r"slice bounds \[%d:%d\] out of range for a list of capacity 4"
                        % (start, end)):
                    f.sub(h, start, end)
            with self.assertRaisesRegex(RuntimeError, "names no object"):
                f.sub(0, 0, 1)
            with self.assertRaisesRegex(RuntimeError, "capacity 0"):
                f.sub(f.new(), 0, 1)

    def test_handles_that_name_nothing(self):
        for f, v in self.families():
            unregistered = lib.NumHandles() + 10**9
            for h, why in [(0, "names no object"), (-1, "names no object"),
                           (unregistered, "is not registered")]:
                self.assertEqual(f.len(h), 0)
                for call in (lambda: f.get(h, 0), lambda: f.set(h, 0, v[0]),
                             lambda: f.append(h, v[0])):
                    with self.assertRaisesRegex(RuntimeError,
                                                r"no \[\]\S+: handle %d %s" % (h, why)):
                        call()

    def test_handles_of_another_kind_are_refused(self):
        req = lib.fenra_ExecRequest_CTor()
        for f, v in self.families():
            other = lib.Slice_float64_CTor() if f.name != "float64" else lib.Slice_int_CTor()
            for h in (req, other):
                for call in (lambda: f.len(h), lambda: f.get(h, 0), lambda: f.set(h, 0, v[0]),
                             lambda: f.append(h, v[0]), lambda: f.sub(h, 0, 0)):
                    with self.assertRaisesRegex(
                            RuntimeError, "handle %d names another kind of object" % h):
                        call()


class ElementConversionTest(unittest.TestCase):
    def roundtrip(self, family, stored):
        f = Family(family)
        h = f.new([0])
        f.set(h, 0, stored)
        return f.get(h, 0)

    def test_widths_and_signedness(self):
        cases = [
            ("int32", 4294967295, -1),
            ("int32", 2147483648, -2147483648),
            ("int32", 2**32 + 5, 5),
            ("rune", 4294967295, -1),
            ("rune", 2147483648, -2147483648),
            ("uint32", -1, 4294967295),
            ("uint32", 2**32 + 7, 7),
            ("bool", 2, 1),
            ("bool", 255, 1),
            ("bool", 0, 0),
            ("int8", 200, -56),
            ("byte", -1, 255),
            ("uint8", 256 + 3, 3),
            ("int16", 40000, 40000 - 65536),
            ("uint16", -1, 65535),
            ("uint", -1, 2**64 - 1),
            ("float32", 0.1, ctypes.c_float(0.1).value),
        ]
        for family, stored, read in cases:
            with self.subTest(family=family, stored=stored):
                self.assertEqual(self.roundtrip(family, stored), read)

    def test_byte_and_uint8_are_one_type_and_so_are_rune_and_int32(self):
        b = lib.Slice_byte_CTor()
        lib.Slice_byte_append(b, 9)
        self.assertEqual(lib.Slice_uint8_len(b), 1)
        self.assertEqual(lib.Slice_uint8_elem(b, 0), 9)
        u = lib.Slice_uint8_subslice(b, 0, 1)
        lib.Slice_byte_set(u, 0, 10)
        self.assertEqual(lib.Slice_uint8_elem(b, 0), 10)

        r = lib.Slice_rune_CTor()
        lib.Slice_rune_append(r, 0x1F600)
        self.assertEqual(lib.Slice_int32_elem(r, 0), 0x1F600)
        lib.Slice_int32_append(r, -4)
        self.assertEqual(lib.Slice_rune_elem(r, 1), -4)

    def test_lists_of_the_same_width_stay_apart(self):
        for made, used in [("int", "int64"), ("int64", "int"), ("uint", "uint64"),
                           ("uint64", "uint"), ("int8", "byte"), ("uint32", "int32"),
                           ("bool", "uint8")]:
            with self.subTest(made=made, used=used):
                h = Family(made).new()
                with self.assertRaisesRegex(RuntimeError, "another kind"):
                    Family(used).len(h)

    def test_string_elem_is_a_copy(self):
        h = lib.Slice_string_CTor()
        lib.Slice_string_append(h, b"first")
        got = lib.Slice_string_elem(h, 0)
        lib.Slice_string_set(h, 0, b"second")
        self.assertEqual(take_text(got), "first")
        self.assertEqual(take_text(lib.Slice_string_elem(h, 0)), "second")

    def test_text_elements_are_cut_at_a_zero_byte(self):
        h = lib.Slice_string_CTor()
        lib.Slice_string_append(h, b"ab\x00cd")
        self.assertEqual(take_text(lib.Slice_string_elem(h, 0)), "ab")


def fqn(ins):
    return take_text(lib.fenra_Instruction_FQN_Get(ins))


def instruction(name):
    ins = lib.fenra_Instruction_CTor()
    lib.fenra_Instruction_FQN_Set(ins, name.encode())
    return ins


class InstructionListTest(unittest.TestCase):
    def test_element_handle_names_the_element_in_place(self):
        resp = lib.fenra_ExecResponse_CTor()
        lst = lib.fenra_ExecResponse_Instructions_Get(resp)
        lib.Slice_fenra_Instruction_append(lst, instruction("a.x"))
        lib.Slice_fenra_Instruction_append(lst, instruction("b.x"))
        e = lib.Slice_fenra_Instruction_elem(lst, 1)
        lib.fenra_Instruction_FQN_Set(e, b"changed.x")
        lib.fenra_Instruction_Operation_Set(e, 3)
        again = lib.fenra_ExecResponse_Instructions_Get(resp)
        self.assertEqual(fqn(lib.Slice_fenra_Instruction_elem(again, 1)), "changed.x")
        self.assertEqual(
            lib.fenra_Instruction_Operation_Get(lib.Slice_fenra_Instruction_elem(again, 1)), 3)
        self.assertEqual(fqn(lib.Slice_fenra_Instruction_elem(again, 0)), "a.x")

    def test_set_and_append_copy_the_record(self):
        lst = lib.Slice_fenra_Instruction_CTor()
        src = instruction("a.x")
        lib.Slice_fenra_Instruction_append(lst, src)
        lib.Slice_fenra_Instruction_append(lst, src)
        lib.fenra_Instruction_FQN_Set(src, b"b.x")
        lib.Slice_fenra_Instruction_set(lst, 1, src)
        lib.fenra_Instruction_FQN_Set(src, b"c.x")
        self.assertEqual(Family("fenra_Instruction").values(lst), ["a.x", "b.x"])

    def test_element_handle_keeps_the_old_buffer_after_a_move(self):
        fam = Family("fenra_Instruction")
        lst = fam.new(["a.x", "b.x", "c.x", "d.x"])  # full
        e = lib.Slice_fenra_Instruction_elem(lst, 0)
        fam.append(lst, "e.x")  # moves to a new buffer
        lib.fenra_Instruction_FQN_Set(e, b"old.x")
        self.assertEqual(fqn(e), "old.x")
        self.assertEqual(fam.get(lst, 0), "a.x")

    def test_an_element_set_from_its_own_handle_is_unchanged(self):
        fam = Family("fenra_Instruction")
        lst = fam.new(["a.x", "b.x"])
        e = lib.Slice_fenra_Instruction_elem(lst, 0)
        lib.Slice_fenra_Instruction_set(lst, 0, e)
        lib.Slice_fenra_Instruction_set(lst, 1, e)
        self.assertEqual(fam.values(lst), ["a.x", "a.x"])

    def test_element_handles_must_name_an_instruction(self):
        lst = lib.Slice_fenra_Instruction_CTor()
        for bad, why in [(0, "names no object"), (lib.fenra_PyVal_CTor(), "names another kind")]:
            with self.assertRaisesRegex(RuntimeError, "no fenra.Instruction: handle %d %s"
                                        % (bad, why)):
                lib.Slice_fenra_Instruction_append(lst, bad)
        self.assertEqual(lib.Slice_fenra_Instruction_len(lst), 0)


def keys(m):
    k = lib.Map_string_Slice_string_keys(m)
    return sorted(Family("string").values(k))


def strings(values):
    return Family("string").new(values)


class HeaderMapTest(unittest.TestCase):
    def test_set_elem_contains_delete_keys(self):
        m = lib.Map_string_Slice_string_CTor()
        self.assertEqual(lib.Map_string_Slice_string_len(m), 0)
        lib.Map_string_Slice_string_set(m, b"Accept", strings(["a", "b"]))
        lib.Map_string_Slice_string_set(m, b"X-Id", strings(["7"]))
        lib.Map_string_Slice_string_set(m, b"X-Id", strings(["8", "9"]))
        self.assertEqual(lib.Map_string_Slice_string_len(m), 2)
        self.assertEqual(keys(m), ["Accept", "X-Id"])
        self.assertEqual(lib.Map_string_Slice_string_contains(m, b"X-Id"), 1)
        self.assertEqual(lib.Map_string_Slice_string_contains(m, b"x-id"), 0)
        got = lib.Map_string_Slice_string_elem(m, b"X-Id")
        self.assertEqual(Family("string").values(got), ["8", "9"])
        lib.Map_string_Slice_string_delete(m, b"Accept")
        lib.Map_string_Slice_string_delete(m, b"absent")
        self.assertEqual(keys(m), ["X-Id"])

    def test_entries_share_the_list_buffer(self):
        m = lib.Map_string_Slice_string_CTor()
        lst = strings(["a", "b"])
        lib.Map_string_Slice_string_set(m, b"k", lst)
        lib.Slice_string_set(lst, 0, b"z")
        got = lib.Map_string_Slice_string_elem(m, b"k")
        self.assertEqual(Family("string").values(got), ["z", "b"])
        lib.Slice_string_set(got, 1, b"y")
        self.assertEqual(Family("string").values(lst), ["z", "y"])
        # The entry is a view of its own: appends to the list do not lengthen
        # it.
        lib.Slice_string_append(lst, b"c")
        lib.Slice_string_append(lst, b"d")
        lib.Slice_string_append(lst, b"e")
        self.assertEqual(lib.Slice_string_len(lib.Map_string_Slice_string_elem(m, b"k")), 2)

    def test_absent_key_raises_the_key_error(self):
        m = lib.Map_string_Slice_string_CTor()
        for h in (m, 0, -2, lib.NumHandles() + 10**9):
            with self.assertRaises(KeyError) as cm:
                lib.Map_string_Slice_string_elem(h, b"nope")
            self.assertEqual(cm.exception.args, ("key not in map",))

    def test_keys_of_an_empty_map_is_an_empty_list(self):
        for h in (lib.Map_string_Slice_string_CTor(), 0, lib.NumHandles() + 10**9):
            k = lib.Map_string_Slice_string_keys(h)
            self.assertGreater(k, 0)
            self.assertEqual(lib.Slice_string_len(k), 0)

    def test_handles_that_name_nothing(self):
        for h in (0, -1, lib.NumHandles() + 10**9):
            self.assertEqual(lib.Map_string_Slice_string_len(h), 0)
            self.assertEqual(lib.Map_string_Slice_string_contains(h, b"k"), 0)
            lib.Map_string_Slice_string_delete(h, b"k")
            with self.assertRaisesRegex(RuntimeError, "no map\\[string\\]\\[\\]string"):
                lib.Map_string_Slice_string_set(h, b"k", strings(["v"]))

    def test_set_with_a_list_handle_naming_nothing_stores_an_empty_list(self):
        m = lib.Map_string_Slice_string_CTor()
        lib.Map_string_Slice_string_set(m, b"k", 0)
        self.assertEqual(lib.Map_string_Slice_string_contains(m, b"k"), 1)
        self.assertEqual(lib.Slice_string_len(lib.Map_string_Slice_string_elem(m, b"k")), 0)

    def test_handles_of_another_kind_are_refused(self):
        m = lib.Map_string_Slice_string_CTor()
        lst = strings(["v"])
        for call in (lambda: lib.Map_string_Slice_string_len(lst),
                     lambda: lib.Map_string_Slice_string_contains(lst, b"k"),
                     lambda: lib.Map_string_Slice_string_elem(lst, b"k"),
                     lambda: lib.Map_string_Slice_string_delete(lst, b"k"),
                     lambda: lib.Map_string_Slice_string_keys(lst),
                     lambda: lib.Map_string_Slice_string_set(lst, b"k", lst)):
            with self.assertRaisesRegex(RuntimeError, "handle %d names another kind" % lst):
                call()
        with self.assertRaisesRegex(RuntimeError, r"no \[\]string: handle %d" % m):
            lib.Map_string_Slice_string_set(m, b"k", m)
        self.assertEqual(lib.Map_string_Slice_string_len(m), 0)


class RequestHeadersTest(unittest.TestCase):
    def test_two_gets_reach_the_same_field(self):
        req = lib.fenra_ExecRequest_CTor()
        lib.fenra_ExecRequest_Headers_Set(req, lib.Map_string_Slice_string_CTor())
        a = lib.fenra_ExecRequest_Headers_Get(req)
        b = lib.fenra_ExecRequest_Headers_Get(req)
        self.assertNotEqual(a, b)
        lib.Map_string_Slice_string_set(a, b"k", strings(["v"]))
        self.assertEqual(lib.Map_string_Slice_string_contains(b, b"k"), 1)
        self.assertEqual(keys(lib.fenra_ExecRequest_Headers_Get(req)), ["k"])
        lib.Map_string_Slice_string_delete(b, b"k")
        self.assertEqual(lib.Map_string_Slice_string_len(a), 0)

    def test_set_shares_the_map(self):
        req = lib.fenra_ExecRequest_CTor()
        m = lib.Map_string_Slice_string_CTor()
        lib.fenra_ExecRequest_Headers_Set(req, m)
        lib.Map_string_Slice_string_set(m, b"later", strings(["v"]))
        field = lib.fenra_ExecRequest_Headers_Get(req)
        self.assertEqual(keys(field), ["later"])
        lib.Map_string_Slice_string_set(field, b"back", strings([]))
        self.assertEqual(keys(m), ["back", "later"])

    def test_field_handle_sees_a_later_set(self):
        req = lib.fenra_ExecRequest_CTor()
        field = lib.fenra_ExecRequest_Headers_Get(req)
        m = lib.Map_string_Slice_string_CTor()
        lib.Map_string_Slice_string_set(m, b"k", strings(["v"]))
        lib.fenra_ExecRequest_Headers_Set(req, m)
        self.assertEqual(keys(field), ["k"])
        # A handle naming nothing leaves the field without a map.
        lib.fenra_ExecRequest_Headers_Set(req, 0)
        self.assertEqual(lib.Map_string_Slice_string_len(field), 0)
        with self.assertRaises(KeyError):
            lib.Map_string_Slice_string_elem(field, b"k")
        self.assertEqual(keys(m), ["k"])

    def test_set_through_a_field_without_a_map_gives_it_one(self):
        req = lib.fenra_ExecRequest_CTor()
        field = lib.fenra_ExecRequest_Headers_Get(req)
        self.assertEqual(lib.Map_string_Slice_string_len(field), 0)
        self.assertGreater(lib.Map_string_Slice_string_keys(field), 0)
        lib.Map_string_Slice_string_set(field, b"k", strings(["v"]))
        self.assertEqual(keys(lib.fenra_ExecRequest_Headers_Get(req)), ["k"])

    def test_set_from_another_kind_is_refused(self):
        req = lib.fenra_ExecRequest_CTor()
        m = lib.Map_string_Slice_string_CTor()
        lib.fenra_ExecRequest_Headers_Set(req, m)
        with self.assertRaisesRegex(RuntimeError, "another kind"):
            lib.fenra_ExecRequest_Headers_Set(req, strings(["v"]))
        lib.Map_string_Slice_string_set(m, b"k", 0)
        self.assertEqual(keys(lib.fenra_ExecRequest_Headers_Get(req)), ["k"])


def get(rec, field):
    return getattr(lib, "fenra_%s_%s_Get" % (rec, field))


def setter(rec, field):
    return getattr(lib, "fenra_%s_%s_Set" % (rec, field))


def new(rec):
    return getattr(lib, "fenra_%s_CTor" % rec)()


TEXT_FIELDS = [("ExecRequest", "EntityID"), ("ExecResponse", "EntityID"),
               ("Instruction", "FQN"), ("Instruction", "EntityID"), ("PyVal", "Value")]
VALUE_FIELDS = [("ExecRequest", "Payload"), ("ExecResponse", "Value"), ("Instruction", "Value")]
TIME_FIELDS = [("ExecRequest", "Timestamp"), ("ExecResponse", "Timestamp"),
               ("Instruction", "Timestamp"), ("PyVal", "Timestamp")]
LIST_FIELDS = [("ExecResponse", "Instructions"), ("InstructionsBag", "Instructions")]


class RecordTest(unittest.TestCase):
    def test_constructors_give_new_handles(self):
        hs = [new(r) for r in ("ExecRequest", "ExecResponse", "Instruction",
                               "InstructionsBag", "PyVal", "BasicOp")]
        self.assertEqual(len(set(hs)), 6)
        self.assertEqual(hs, sorted(hs))

    def test_text_fields(self):
        for rec, field in TEXT_FIELDS:
            with self.subTest(record=rec, field=field):
                r = new(rec)
                self.assertEqual(take_text(get(rec, field)(r)), "")
                setter(rec, field)(r, "cl\u00efcks.default".encode())
                self.assertEqual(take_text(get(rec, field)(r)), "cl\u00efcks.default")
                setter(rec, field)(r, b"")
                self.assertEqual(take_text(get(rec, field)(r)), "")

    def test_operation_code_is_stored_unchanged(self):
        ins = new("Instruction")
        self.assertEqual(lib.fenra_Instruction_Operation_Get(ins), 0)
        for op in (1, 2, 4, 99, -3, 2**63 - 1):
            lib.fenra_Instruction_Operation_Set(ins, op)
            self.assertEqual(lib.fenra_Instruction_Operation_Get(ins), op)

    def test_fresh_reads_as_one_or_zero(self):
        v = new("PyVal")
        self.assertEqual(lib.fenra_PyVal_Fresh_Get(v), 0)
        for stored, read in [(2, 1), (255, 1), (0, 0), (1, 1)]:
            lib.fenra_PyVal_Fresh_Set(v, stored)
            self.assertEqual(lib.fenra_PyVal_Fresh_Get(v), read)

    def test_value_fields(self):
        for rec, field in VALUE_FIELDS:
            with self.subTest(record=rec, field=field):
                r = new(rec)
                n = lib.NumHandles()
                self.assertEqual(get(rec, field)(r), -1)
                self.assertEqual(lib.NumHandles(), n)
                setter(rec, field)(r, Family("int64").new([1, 2]))
                v = get(rec, field)(r)
                self.assertGreater(v, 0)
                # Another record's value field takes the value.
                other = new("Instruction")
                lib.fenra_Instruction_Value_Set(other, v)
                self.assertGreater(lib.fenra_Instruction_Value_Get(other), 0)
                # A handle that names nothing empties the field.
                for nothing in (0, -1, lib.NumHandles() + 10**9):
                    setter(rec, field)(r, v)
                    setter(rec, field)(r, nothing)
                    self.assertEqual(get(rec, field)(r), -1)
                self.assertGreater(lib.fenra_Instruction_Value_Get(other), 0)

    def test_value_fields_refuse_objects_that_are_not_values(self):
        for rec, field in VALUE_FIELDS:
            r = new(rec)
            setter(rec, field)(r, lib.fenra_ExecRequest_Timestamp_Get(new("ExecRequest")))
            for bad in (new("ExecRequest"), lib.Map_string_Slice_string_CTor(),
                        lib.Slice_fenra_Instruction_CTor(),
                        lib.fenra_ExecRequest_Logger_Get(new("ExecRequest"))):
                with self.subTest(record=rec, field=field, handle=bad):
                    with self.assertRaisesRegex(
                            RuntimeError,
                            "a value field cannot hold the object of handle %d" % bad):
                        setter(rec, field)(r, bad)
                    self.assertGreater(get(rec, field)(r), 0)

    def test_time_fields(self):
        for rec, field in TIME_FIELDS:
            with self.subTest(record=rec, field=field):
                r = new(rec)
                a = get(rec, field)(r)
                b = get(rec, field)(r)
                self.assertGreater(a, 0)
                self.assertNotEqual(a, b)
                # Times from any record's time field are accepted.
                for src_rec, src_field in TIME_FIELDS:
                    setter(rec, field)(r, get(src_rec, src_field)(new(src_rec)))
                setter(rec, field)(r, a)
                for bad, why in [(0, "names no object"), (-4, "names no object"),
                                 (lib.NumHandles() + 10**9, "is not registered"),
                                 (lib.Slice_int64_CTor(), "names another kind of object"),
                                 (lib.fenra_ExecRequest_Logger_Get(new("ExecRequest")),
                                  "names another kind of object")]:
                    with self.assertRaisesRegex(RuntimeError,
                                                "no time.Time: handle %d %s" % (bad, why)):
                        setter(rec, field)(r, bad)

    def test_logger_field(self):
        req = new("ExecRequest")
        a = lib.fenra_ExecRequest_Logger_Get(req)
        self.assertNotEqual(a, lib.fenra_ExecRequest_Logger_Get(req))
        other = new("ExecRequest")
        lib.fenra_ExecRequest_Logger_Set(other, a)
        lib.fenra_ExecRequest_Logger_Set(req, a)  # from its own field
        for bad in (0, lib.fenra_ExecRequest_Timestamp_Get(req), req):
            with self.assertRaisesRegex(RuntimeError, "no logr.Logger: handle %d" % bad):
                lib.fenra_ExecRequest_Logger_Set(req, bad)

    def test_instruction_list_fields_name_the_field(self):
        fam = Family("fenra_Instruction")
        for rec, field in LIST_FIELDS:
            with self.subTest(record=rec, field=field):
                r = new(rec)
                a = get(rec, field)(r)
                self.assertEqual(fam.len(a), 0)
                fam.append(a, "a.x")
                fam.append(get(rec, field)(r), "b.x")
                self.assertEqual(fam.values(get(rec, field)(r)), ["a.x", "b.x"])
                self.assertEqual(fam.values(a), ["a.x", "b.x"])

    def test_instruction_list_set_shares_the_buffer(self):
        fam = Family("fenra_Instruction")
        for rec, field in LIST_FIELDS:
            with self.subTest(record=rec, field=field):
                r = new(rec)
                lst = fam.new(["a.x", "b.x"])
                setter(rec, field)(r, lst)
                fam.set(lst, 0, "z.x")
                self.assertEqual(fam.values(get(rec, field)(r)), ["z.x", "b.x"])
                # The field holds a view of its own: appending to it does not
                # lengthen the list it came from.
                fam.append(get(rec, field)(r), "c.x")
                self.assertEqual(fam.len(lst), 2)
                self.assertEqual(fam.len(get(rec, field)(r)), 3)
                setter(rec, field)(r, 0)
                self.assertEqual(fam.len(get(rec, field)(r)), 0)
                with self.assertRaisesRegex(RuntimeError, r"no \[\]fenra.Instruction"):
                    setter(rec, field)(r, Family("string").new())

    def test_record_handles_must_name_the_record(self):
        req, basic = new("ExecRequest"), new("BasicOp")
        unregistered = lib.NumHandles() + 10**9
        cases = [(0, "names no object"), (-7, "names no object"),
                 (unregistered, "is not registered"), (req, "names another kind of object"),
                 (basic, "names another kind of object")]
        for h, why in cases:
            with self.subTest(handle=h):
                with self.assertRaisesRegex(RuntimeError,
                                            "no fenra.Instruction: handle %d %s" % (h, why)):
                    lib.fenra_Instruction_FQN_Get(h)
                with self.assertRaisesRegex(RuntimeError, "no fenra.PyVal: handle %d" % h):
                    lib.fenra_PyVal_Fresh_Set(h, 1)
                with self.assertRaisesRegex(RuntimeError, "no fenra.ExecResponse: handle %d" % h):
                    lib.fenra_ExecResponse_Value_Get(h)
                with self.assertRaisesRegex(RuntimeError,
                                            "no fenra.InstructionsBag: handle %d" % h):
                    lib.fenra_InstructionsBag_Instructions_Set(h, 0)
        with self.assertRaisesRegex(RuntimeError, "no fenra.ExecRequest: handle %d" % basic):
            lib.fenra_ExecRequest_Timestamp_Get(basic)


def optional(name, argtypes, restype):
    """An export of the runtime entry points, or None while it is absent."""
    try:
        fn = getattr(lib, name)
    except AttributeError:
        return None
    fn.argtypes = argtypes
    fn.restype = restype
    return fn


PY_TIME = optional("fenra_PyTime", [ctypes.c_char_p, ctypes.c_char_p], ctypes.c_int64)
RFC3339 = optional("fenra_PyTimeRFC3339", [ctypes.c_int64], ctypes.c_void_p)
JSON_ANY = optional("fenra_JsonAny", [ctypes.c_int64, ctypes.c_char_p], ctypes.c_void_p)


@unittest.skipUnless(PY_TIME and RFC3339, "needs fenra_PyTime and fenra_PyTimeRFC3339")
class TimeValueTest(unittest.TestCase):
    def test_get_names_the_field_and_set_copies(self):
        t1 = PY_TIME(b"2024-05-06T07:08:09Z", b"")
        t2 = PY_TIME(b"1999-12-31T23:59:59+02:00", b"")
        for rec, field in TIME_FIELDS:
            with self.subTest(record=rec, field=field):
                r = new(rec)
                f = get(rec, field)(r)
                self.assertEqual(take_text(RFC3339(f)), "0001-01-01T00:00:00Z")
                setter(rec, field)(r, t1)
                self.assertEqual(take_text(RFC3339(f)), "2024-05-06T07:08:09Z")
                # Set copied the time: the field does not follow its source.
                other = new(rec)
                setter(rec, field)(other, f)
                setter(rec, field)(r, t2)
                self.assertEqual(take_text(RFC3339(get(rec, field)(other))),
                                 "2024-05-06T07:08:09Z")
                self.assertEqual(take_text(RFC3339(f)), "1999-12-31T23:59:59+02:00")


@unittest.skipUnless(JSON_ANY, "needs fenra_JsonAny")
class ValueContentTest(unittest.TestCase):
    def test_value_fields_take_lists_as_typed_lists(self):
        cases = [
            (Family("int64").new([1, -2]), "[1,-2]"),
            (Family("string").new(["a", "<b>"]), '["a","\\u003cb\\u003e"]'),
            (Family("byte").new([104, 105]), '"aGk="'),
            (Family("bool").new([1, 0]), "[true,false]"),
            (Family("float32").new([]), "null"),
        ]
        for lst, want in cases:
            with self.subTest(want=want):
                req = new("ExecRequest")
                lib.fenra_ExecRequest_Payload_Set(req, lst)
                self.assertEqual(take_text(JSON_ANY(req, b"Payload")), want)
                # The value handle of one field carries the value to another.
                ins = new("Instruction")
                lib.fenra_Instruction_Value_Set(ins, lib.fenra_ExecRequest_Payload_Get(req))
                self.assertEqual(take_text(JSON_ANY(ins, b"Value")), want)


if __name__ == "__main__":
    unittest.main()
