"""The module `_quorrel_native` itself: import, members, re-initialisation."""

import importlib
import inspect
import os
import pydoc
import shutil
import subprocess
import sys

import pytest

import _quorrel_native


MEMBERS = ["NativeAuthorizer", "native_available", "lower_to_cedar", "cedar_schema", "validate_policy", "replay",
           "authorize_request"]


def test_module_members_and_documentation():
    assert _quorrel_native.__doc__.startswith("Quorrel authorization policies")
    assert _quorrel_native.__all__ == MEMBERS
    public = [name for name in vars(_quorrel_native) if not name.startswith("__")]
    assert public == MEMBERS + ["PanicException"]


def test_help_shows_every_member_with_its_signature_and_summary():
    text = pydoc.render_doc(_quorrel_native, renderer=pydoc.plaintext)
    functions = [_quorrel_native.native_available, _quorrel_native.lower_to_cedar, _quorrel_native.cedar_schema,
                 _quorrel_native.validate_policy, _quorrel_native.replay, _quorrel_native.authorize_request]
    method = _quorrel_native.NativeAuthorizer.authorize_request
    panic = _quorrel_native.PanicException
    for member in functions + [_quorrel_native.NativeAuthorizer, method, panic]:
        doc = member.__doc__
        assert doc and doc[0].isupper() and doc.split("\n")[0].endswith("."), member
        # The panic exception is outside `__all__`, so help() on the module
        # leaves it out; help() on the class shows it.
        shown = pydoc.render_doc(panic, renderer=pydoc.plaintext) if member is panic else text
        assert doc.split("\n")[0] in shown, member
    for function in functions:
        assert f"{function.__name__}{function.__text_signature__}" in text
    assert "authorize_request(self, /, action, principal, resource, input_json)" in text
    assert "class PanicException(builtins.BaseException)" in pydoc.render_doc(panic, renderer=pydoc.plaintext)


def test_panic_exception_is_caught_by_name():
    # In a process of its own, so that the class is named after this module
    # whatever else the test run imported first.
    directory = os.path.dirname(_quorrel_native.__file__)
    script = (
        "import threading\n"
        "import _quorrel_native as q\n"
        "print(q.PanicException, q.PanicException.__mro__[1:])\n"
        "a = q.NativeAuthorizer('permit(principal, action, resource);',\n"
        "                       'entity U; entity D; action read appliesTo { principal: U, resource: D };')\n"
        "def call():\n"
        "    try:\n"
        "        a.authorize_request('Action::read', 'U::\"u\"', 'D::\"d\"', '{}')\n"
        "    except q.PanicException as e:\n"
        "        print(type(e).__module__, type(e).__name__, e.args)\n"
        "t = threading.Thread(target=call)\n"
        "t.start()\n"
        "t.join()\n"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": directory})
    assert out.stdout.splitlines() == [
        "<class '_quorrel_native.PanicException'> (<class 'BaseException'>, <class 'object'>)",
        "_quorrel_native PanicException "
        "('quorrel_py_native::NativeAuthorizer is unsendable, but sent to another thread',)",
    ]
    assert "panicked: quorrel_py_native::NativeAuthorizer is unsendable" in out.stderr


def test_built_for_the_stable_abi():
    assert os.path.basename(_quorrel_native.__file__) == "_quorrel_native.abi3.so"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_exports_only_its_initialiser():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _quorrel_native.__file__],
        check=True, capture_output=True, text=True,
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__quorrel_native"]


def test_imports_with_warnings_as_errors():
    directory = os.path.dirname(_quorrel_native.__file__)
    script = (
        "import _quorrel_native as q\n"
        "t = q.NativeAuthorizer\n"
        "print(t.__module__, t.__name__, t.__qualname__)\n"
    )
    out = subprocess.run([sys.executable, "-W", "error", "-c", script], check=True, capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": directory})
    assert out.stdout == "_quorrel_native NativeAuthorizer NativeAuthorizer\n"
    assert out.stderr == ""


def test_native_available():
    assert _quorrel_native.native_available() is True
    function = _quorrel_native.native_available
    assert function.__text_signature__ == "()"
    assert function.__doc__ == "Return True: the native engine is built in and loaded."
    assert str(inspect.signature(function)) == "()"
    assert function.__module__ == "_quorrel_native"


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}),
    ((None,), {}),
    (("a", "b"), {}),
    ((), {"x": 1}),
    ((), {"event_schema_source": None}),
])
def test_native_available_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"native_available\(\) takes no"):
        _quorrel_native.native_available(*args, **kwargs)


def test_reimport_returns_the_same_module():
    module = _quorrel_native
    del sys.modules["_quorrel_native"]
    try:
        again = importlib.import_module("_quorrel_native")
    finally:
        sys.modules["_quorrel_native"] = module
    assert again is module
    assert importlib.reload(module) is module
    assert module.__all__[1] == "native_available"
    assert module.native_available() is True


def test_sub_interpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    directory = os.path.dirname(_quorrel_native.__file__)
    script = (
        "import sys\n"
        f"sys.path.insert(0, {directory!r})\n"
        "try:\n"
        "    import _quorrel_native\n"
        "except ImportError as error:\n"
        "    assert '_quorrel_native' in str(error), error\n"
        "else:\n"
        "    raise AssertionError('imported in a sub-interpreter')\n"
    )
    interpreter = interpreters.create()
    try:
        interpreters.run_string(interpreter, script)
    finally:
        interpreters.destroy(interpreter)
    assert _quorrel_native.native_available() is True
