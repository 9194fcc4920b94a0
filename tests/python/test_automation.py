"""The host over IDispatch, on the sample class: names, conversions, by-reference
results, byte arrays, exceptions, events, the pump and references."""

import ctypes
import gc

import pytest

import popclient
from conftest import sample_can_unload


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("Number", 7, 7),
        ("Number", -2**31, -2**31),
        ("Number", "42", 42),  # the object converts the text
        ("Number", 2.5, 2),  # halves to even
        ("Small", -32768, -32768),
        ("Flag", True, True),
        ("Flag", 0, False),
        ("Text", "", ""),
        ("Text", "h\u00e9llo \u20ac", "h\u00e9llo \u20ac"),
        ("Data", b"", b""),
        ("Data", b"\x00\x01\xfe\xff", b"\x00\x01\xfe\xff"),
        ("Data", bytearray(b"ab"), b"ab"),
    ],
)
def test_property_round_trip(make_sample, name, value, expected):
    obj = make_sample()
    setattr(obj, name, value)
    got = getattr(obj, name)
    assert got == expected and type(got) is type(expected)


def test_names_without_regard_to_case(make_sample):
    obj = make_sample()
    obj.number = 3
    assert obj.NUMBER == 3 and obj.Number == 3
    assert obj.ADD(1, 2) == 3
    assert {"Number", "Add", "Fire"} <= set(dir(obj))
    # A name made at run time (not interned) finds the same members, each time.
    for _ in range(3):
        assert getattr(obj, "".join(["num", "BER"])) == 3
        assert getattr(obj, "".join(["A", "dd"]))(1, 2) == 3


def test_unknown_names_and_refusals(make_sample):
    obj = make_sample()
    with pytest.raises(AttributeError):
        obj.NoSuchMember
    with pytest.raises(AttributeError):
        obj.NoSuchMember = 1  # a plain object keeps no attributes of its own
    with pytest.raises(popclient.ComError) as refused:
        obj.LastValue = 1  # read-only
    assert refused.value.code == 0x80020003
    with pytest.raises(popclient.ComError) as overflow:
        obj.Small = 40000
    assert overflow.value.code == 0x8002000A
    with pytest.raises(popclient.ComError) as mismatch:
        obj.Number = "twelve"
    assert mismatch.value.code == 0x80020005
    with pytest.raises(OverflowError):
        obj.Number = 2**40
    with pytest.raises(TypeError):
        obj.Number = object()


def test_methods_arguments_and_results(make_sample):
    obj = make_sample()
    assert obj.Add(2, 3) == 5
    assert obj.Add(2) == 3  # the optional argument left off
    assert obj.Add(2, None) == 3  # or given as None
    with pytest.raises(popclient.ComError) as count:
        obj.Add()
    assert count.value.code == 0x8002000E
    with pytest.raises(TypeError):
        obj.Add(a=1)
    # A by-reference argument comes back after the result.
    assert obj.Shout("quiet") == (5, "QUIET")
    # A bytearray gets what the callee wrote into the array; bytes stay as they are.
    buffer = bytearray(6)
    assert obj.Fill(buffer) == 6
    assert buffer == bytes(range(6))
    frozen = bytes(4)
    assert obj.Fill(frozen) == 4 and frozen == bytes(4)


def test_a_bytearray_is_lent_to_the_callee_not_copied(make_sample):
    # A read into a large buffer then costs the bytes it moves, not the
    # buffer's size. bytes, which the callee must not change, are copied.
    obj = make_sample()
    buffer = bytearray(32767)
    address = ctypes.addressof(ctypes.c_char.from_buffer(buffer))
    assert obj.Storage(buffer) == address
    frozen = bytes(64)
    assert obj.Storage(frozen) != ctypes.cast(ctypes.c_char_p(frozen), ctypes.c_void_p).value
    buffer.extend(b"after")  # the loan ends with the call: the bytearray resizes again
    assert len(buffer) == 32772


def test_exception_carries_status_text_and_help_context(make_sample):
    obj = make_sample()
    with pytest.raises(popclient.ComError) as raised:
        obj.Fail(380, "Invalid property value")
    e = raised.value
    assert e.code == 0x800A0000 + 380
    assert e.description == "Invalid property value"
    assert e.source == "Sample"
    assert e.help_context == 380
    assert str(e) == "0x800A017C: Invalid property value"


class Recorder:
    def __init__(self):
        self.events = []

    def OnChanged(self, value, name):
        self.events.append(("Changed", value, name))

    def OnPing(self):
        self.events.append(("Ping",))


@pytest.mark.parametrize(
    "returned, value, name",
    [
        (None, 5, "five"),  # nothing changed
        ("new", 5, "new"),  # one value sets the last by-reference argument
        ((9, "nine"), 9, "nine"),  # a tuple sets them in order
    ],
)
def test_events_change_by_reference_arguments(make_sample, returned, value, name):
    class Handler(Recorder):
        def OnChanged(self, value, name):
            super().OnChanged(value, name)
            return returned

    obj = make_sample(Handler)
    obj.Fire(5, "five")
    assert obj.events == [("Changed", 5, "five")]
    assert (obj.LastValue, obj.LastName) == (value, name)


def test_handler_state_and_members_side_by_side(make_sample):
    obj = make_sample(Recorder)
    obj.note = "kept"  # the handler's own attribute
    obj.Number = 4  # the object's property
    assert obj.note == "kept" and obj.Number == 4
    assert obj.__dict__["note"] == "kept" and "Number" not in obj.__dict__


def test_events_from_the_message_queue_need_the_pump(make_sample):
    obj = make_sample(Recorder)
    obj.Later(3)
    assert obj.events == []  # posted, not yet dispatched
    seen = 0
    while seen < 3:
        dispatched = popclient.pump(30)
        assert dispatched > 0, "the pump timed out"
        seen += dispatched
    assert obj.events == [("Ping",)] * 3
    assert popclient.pump(0) == 0  # nothing waiting, no wait


def test_a_handler_exception_reaches_the_script(make_sample):
    class Failing:
        def OnPing(self):
            raise LookupError("from the handler")

        def OnChanged(self, value, name):
            return object()  # no automation value

    obj = make_sample(Failing)
    obj.Later(1)
    with pytest.raises(LookupError, match="from the handler"):
        while popclient.pump(30) == 0:
            pass
    with pytest.raises(TypeError):
        obj.Fire(1, "x")  # raised after the member returns
    assert obj.LastName == "x"


def test_no_events_after_the_object_is_released(make_sample):
    seen = []

    class Handler:
        def OnPing(self):
            seen.append("ping")

    obj = make_sample(Handler)
    obj.Later(2)
    del obj
    gc.collect()
    assert sample_can_unload()
    popclient.pump(0.2)  # the posted messages find no window
    assert seen == []


def test_no_reference_left_behind(make_sample):
    obj = make_sample(Recorder)
    method = obj.Add
    child = make_sample()
    obj.Data = b"xyz"
    obj.Fire(1, "one")
    obj.self_reference = obj  # a cycle through the handler's own state
    assert not sample_can_unload()
    del obj
    assert not sample_can_unload()  # the bound method holds it
    del method, child
    gc.collect()
    assert sample_can_unload()


def test_created_by_progid_or_class_identifier(make_sample):
    from conftest import SAMPLE_CLSID

    by_id = popclient.Dispatch(SAMPLE_CLSID)
    by_id.Number = 9
    assert by_id.Number == 9
    with pytest.raises(popclient.ComError) as unknown:
        popclient.Dispatch("No.Such.Class.1")
    assert unknown.value.code == 0x800401F3  # names no class
    with pytest.raises(popclient.ComError) as unregistered:
        popclient.Dispatch("{00000000-0000-0000-0000-00000000BEEF}")
    assert unregistered.value.code == 0x80040154
    del by_id


@pytest.mark.parametrize("name, signature", [
    pytest.param("Add", "(A: int, B: int = None, /) -> int", id="optional-parameter"),
    pytest.param("Shout", "(Text: str, /) -> tuple[int, str]", id="by-reference-after-the-result"),
    pytest.param("Fill", "(Value: Any, /) -> int", id="variant-parameter"),
    pytest.param("Fire", "(Value: int, Name: str, /) -> None", id="no-result"),
    pytest.param("Later", "(Count: int, /) -> None", id="16-bit-parameter"),
])
def test_method_signatures_from_the_type_information(make_sample, name, signature):
    import inspect

    method = getattr(make_sample(), name)
    assert str(inspect.signature(method)).replace("typing.", "") == signature
    assert method.__name__ == name
    assert method.__doc__.startswith(name + signature)


def test_help_lists_properties_methods_and_events(make_sample):
    import pydoc

    class Handler:
        """Counts pings."""

    for obj in (make_sample(), make_sample(Handler)):
        text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
        properties, methods, events = (text.index(heading) for heading in ("Properties:", "Methods:", "Events"))
        assert properties < methods < events
        assert text.index("    Number: int (32-bit), read and write") < methods
        assert text.index("    LastValue: int (32-bit), read-only") < methods
        assert methods < text.index("    Shout(Text: str, /) -> tuple[int, str]") < events
        assert "By reference: Text" in text[methods:events]
        assert events < text.index("    OnChanged(self, Value: int, Name: str, /)")
        assert events < text.index("    OnPing(self, /)")
    assert popclient.CDispatch.__doc__.startswith("An automation object")
    assert type(make_sample(Handler)).__doc__ == "Counts pings."
