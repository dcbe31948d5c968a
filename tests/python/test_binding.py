"""The binding machinery, reached through the test-only module.

`_quorrel_binding_test` exposes callables with the signature shapes of the
real module's functions; each returns its converted text arguments as a
tuple (None for a defaulted argument that was not given), or fails the way a
library call can fail.
"""

import threading

import pytest

import _quorrel_binding_test as t


class Text(str):
    """A str subclass whose own string form differs from its content."""

    def __str__(self):
        return "not the content"


@pytest.mark.parametrize("call, expected", [
    (lambda: t.lower_like("p", "s"), ("p", "s", None)),
    (lambda: t.lower_like("p", "s", None), ("p", "s", None)),
    (lambda: t.lower_like("p", "s", "e"), ("p", "s", "e")),
    (lambda: t.lower_like(policy_schema_source="s", policy_source="p"), ("p", "s", None)),
    (lambda: t.lower_like("p", policy_schema_source="s", event_schema_source="e"), ("p", "s", "e")),
    (lambda: t.lower_like("p", "s", ""), ("p", "s", "")),
    (lambda: t.lower_like(Text("p"), "s"), ("p", "s", None)),
    (lambda: t.lower_like("a\0b", "\0"), ("a\0b", "\0", None)),
    (lambda: t.lower_like("é ✓ 😀", "s"), ("é ✓ 😀", "s", None)),
    (lambda: t.replay_like("p", "s", "trace"), ("p", "s", "trace", None)),
    (lambda: t.authorize_like("p", "s", "a", "pr", "r", "{}"), ("p", "s", "a", "pr", "r", "{}", None)),
    (lambda: t.authorize_like(input_json="{}", resource="r", principal="pr", action="a",
                              policy_schema_source="s", policy_source="p", event_schema_source="e"),
     ("p", "s", "a", "pr", "r", "{}", "e")),
    (lambda: t.method_like("a", "p", "r", "{}"), ("a", "p", "r", "{}")),
])
def test_arguments_bind_and_convert(call, expected):
    result = call()
    assert result == expected
    assert all(type(item) in (str, type(None)) for item in result)


def test_text_signatures():
    assert t.lower_like.__text_signature__ == (
        "(policy_source, policy_schema_source, event_schema_source=None)")
    assert t.lower_like.__doc__ is None
    assert t.method_like.__text_signature__ == "(action, principal, resource, input_json)"


@pytest.mark.parametrize("call, message", [
    (lambda: t.lower_like(), r"^lower_like\(\) missing required argument 'policy_source' \(pos 1\)$"),
    (lambda: t.lower_like("p"), r"^lower_like\(\) missing required argument 'policy_schema_source' \(pos 2\)$"),
    (lambda: t.lower_like("p", "s", "e", "x"), r"^lower_like\(\) takes at most 3 arguments \(4 given\)$"),
    (lambda: t.lower_like("p", "s", x="1"), r"^'x' is an invalid keyword argument for lower_like\(\)$"),
    (lambda: t.lower_like("p", "s", policy_source="p"), r"lower_like\(\).*'policy_source'"),
    (lambda: t.method_like("a", "p", "r"), r"^method_like\(\) missing required argument 'input_json' \(pos 4\)$"),
    (lambda: t.method_like("a", "p", "r", "i", None), r"^method_like\(\) takes at most 4 arguments \(5 given\)$"),
    (lambda: t.authorize_like("p", "s", "a", "pr", "r"), r"authorize_like\(\) missing required argument 'input_json'"),
    # Binding comes before conversion: the bytes are never looked at.
    (lambda: t.lower_like(b"p", "s", "e", "x"), r"^lower_like\(\) takes at most 3 arguments"),
    (lambda: t.lower_like(b"p", "s", x="1"), r"invalid keyword argument"),
])
def test_binding_errors_use_interpreter_wording(call, message):
    with pytest.raises(TypeError, match=message) as info:
        call()
    assert info.value.__cause__ is None


@pytest.mark.parametrize("call, parameter, type_name", [
    (lambda: t.lower_like(b"p", "s"), "policy_source", "bytes"),
    (lambda: t.lower_like(bytearray(b"p"), "s"), "policy_source", "bytearray"),
    (lambda: t.lower_like(memoryview(b"p"), "s"), "policy_source", "memoryview"),
    (lambda: t.lower_like(None, "s"), "policy_source", "NoneType"),
    (lambda: t.lower_like(1, "s"), "policy_source", "int"),
    (lambda: t.lower_like(["p"], "s"), "policy_source", "list"),
    (lambda: t.lower_like("p", Text), "policy_schema_source", "type"),
    (lambda: t.lower_like("p", "s", b"e"), "event_schema_source", "bytes"),
    (lambda: t.lower_like("p", "s", event_schema_source=0), "event_schema_source", "int"),
    # The first failing parameter in parameter order wins.
    (lambda: t.lower_like(b"p", 1, 2.5), "policy_source", "bytes"),
    (lambda: t.lower_like("p", 1, 2.5), "policy_schema_source", "int"),
    (lambda: t.authorize_like("p", "s", "a", "pr", "r", {}), "input_json", "dict"),
    (lambda: t.method_like("a", "p", object(), "{}"), "resource", "object"),
])
def test_wrong_argument_type(call, parameter, type_name):
    reason = f"'{type_name}' object cannot be converted to 'str'"
    with pytest.raises(TypeError) as info:
        call()
    error = info.value
    assert type(error) is TypeError
    assert error.args == (f"argument '{parameter}': {reason}",)
    assert type(error.__cause__) is TypeError
    assert error.__cause__.args == (reason,)
    assert error.__suppress_context__


@pytest.mark.parametrize("call", [
    lambda: t.lower_like("\ud800", "s"),
    lambda: t.lower_like("p", "ok \udfff"),
    lambda: t.lower_like("p", "s", Text("\udc80")),
])
def test_lone_surrogate_raises_the_interpreters_encoding_error(call):
    with pytest.raises(UnicodeEncodeError) as info:
        call()
    assert info.value.encoding == "utf-8"
    assert "surrogates not allowed" in str(info.value)


def test_surrogate_after_a_wrong_type_is_not_reached():
    with pytest.raises(TypeError, match="argument 'policy_source'"):
        t.lower_like(b"p", "\ud800")


def test_library_error_is_a_runtime_error_with_its_text():
    for text in ["parse base schema: unexpected token `}`", "", "with\0nul and é"]:
        with pytest.raises(RuntimeError) as info:
            t.library_error(text)
        assert type(info.value) is RuntimeError
        assert info.value.args == (text,)


@pytest.mark.parametrize("call, message", [
    (lambda: t.invariant("the default event schema always parses"),
     "the default event schema always parses"),
    (lambda: t.std_exception("vector::_M_range_check"), "vector::_M_range_check"),
    (t.unknown_exception, "an unknown C++ exception reached the Python boundary"),
    (t.invariant_holding_objects, "a fresh list holds one item"),
])
def test_panics(call, message, capfd):
    panic = t.PanicException
    assert panic.__name__ == "PanicException"
    assert panic.__mro__ == (panic, BaseException, object)
    with pytest.raises(panic) as info:
        try:
            call()
        except Exception:  # a panic must not be caught as an ordinary error
            pytest.fail("the panic was caught by `except Exception`")
    assert info.value.args == (message,)
    assert f"panicked: {message}" in capfd.readouterr().err
    # The module stays usable after a panic.
    assert t.lower_like("p", "s") == ("p", "s", None)


def test_bad_alloc_is_memory_error():
    with pytest.raises(MemoryError):
        t.bad_alloc()
    assert t.lower_like("p", "s") == ("p", "s", None)


def run_in_thread(function):
    results = []
    thread = threading.Thread(target=lambda: results.append(function()))
    thread.start()
    thread.join()
    return results[0]


def test_owner_thread():
    owner = t.owner_thread()
    assert t.on_owner_thread(owner) is True
    assert run_in_thread(lambda: t.on_owner_thread(owner)) is False

    # A thread started after the owner thread ended may get the same
    # interpreter thread ident; it is still not the owner.
    elsewhere = run_in_thread(t.owner_thread)
    assert run_in_thread(lambda: t.on_owner_thread(elsewhere)) is False
    assert t.on_owner_thread(elsewhere) is False


ODD_VALUES = [
    None, 0, -1, 2**100, 1.5, float("nan"), b"", bytearray(), memoryview(b""), (), [], {}, set(),
    object(), type, Text, Text(""), "", "\0", "\ud800", "x" * 100_000, NotImplemented, ...,
]


@pytest.mark.parametrize("value", ODD_VALUES, ids=repr)
def test_any_argument_gives_a_result_or_an_ordinary_error(value):
    callables = [t.lower_like, t.replay_like, t.authorize_like, t.method_like]
    for function in callables:
        for position in range(8):
            args = ["s"] * 7
            args[min(position, 6)] = value
            for count in (position, position + 1, 7):
                try:
                    result = function(*args[:count])
                except (TypeError, UnicodeEncodeError):
                    continue
                assert isinstance(result, tuple)
            try:
                function(**{"policy_source": value, "action": value})
            except (TypeError, UnicodeEncodeError):
                pass
