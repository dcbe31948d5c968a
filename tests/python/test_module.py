"""The module `_quorrel_native` itself: import, members, re-initialisation."""

import importlib
import inspect
import os
import shutil
import subprocess
import sys

import pytest

import _quorrel_native


def test_module_members_and_documentation():
    assert _quorrel_native.__doc__ == ""
    members = ["NativeAuthorizer", "native_available", "lower_to_cedar", "cedar_schema",
               "validate_policy", "replay", "authorize_request"]
    assert _quorrel_native.__all__ == members
    public = [name for name in vars(_quorrel_native) if not name.startswith("__")]
    assert public == members


def test_panic_exception_is_not_a_member():
    for value in vars(_quorrel_native).values():
        assert not (isinstance(value, type) and issubclass(value, BaseException))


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
    assert function.__doc__ is None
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
