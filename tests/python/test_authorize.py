"""The module's functions and NativeAuthorizer over real policy sets."""

import ast
import gc
import inspect
import pathlib
import pydoc
import threading

import pytest

import _quorrel_native as q
from _quorrel_native import NativeAuthorizer

SCHEMA = """
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc };
"""

# Reads are allowed, except a principal's second read and later ones.
ONCE = """
permit(principal, action == Action::"read", resource);
forbid(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 1 } };
"""

READ = ("Action::read", 'User::"alice"', 'Doc::"d"', "{}")


def test_members_in_order():
    assert q.__all__ == ["NativeAuthorizer", "native_available", "lower_to_cedar", "cedar_schema",
                         "validate_policy", "replay", "authorize_request"]


@pytest.mark.parametrize("function, signature", [
    (q.lower_to_cedar, "(policy_source, policy_schema_source, event_schema_source=None)"),
    (q.cedar_schema, "(policy_source, policy_schema_source, event_schema_source=None)"),
    (q.validate_policy, "(policy_source, policy_schema_source, event_schema_source=None)"),
    (q.replay, "(policy_source, policy_schema_source, trace_source, event_schema_source=None)"),
    (q.authorize_request, "(policy_source, policy_schema_source, action, principal, resource, input_json, "
                          "event_schema_source=None)"),
    (NativeAuthorizer, "(policy_source, policy_schema_source, event_schema_source=None)"),
    (NativeAuthorizer.authorize_request, "(self, /, action, principal, resource, input_json)"),
])
def test_text_signatures(function, signature):
    assert str(inspect.signature(function)) == signature


def test_lower_to_cedar_argument_forms_agree():
    plain = q.lower_to_cedar(ONCE, SCHEMA)
    assert "permit" in plain and "policy_1" in plain
    assert q.lower_to_cedar(ONCE, SCHEMA, None) == plain
    assert q.lower_to_cedar(policy_schema_source=SCHEMA, policy_source=ONCE) == plain
    with pytest.raises(RuntimeError):
        q.lower_to_cedar(ONCE, SCHEMA, "")
    assert "entity User" in q.cedar_schema(ONCE, SCHEMA)


def test_validation_report():
    report = q.validate_policy(ONCE, SCHEMA)
    assert list(report) == ["passed", "errors", "warnings"]
    assert report["passed"] is True and report["errors"] == []
    bad = q.validate_policy("permit(principal, action, resource) when { context.nope };", SCHEMA)
    assert bad["passed"] is False and len(bad["errors"]) >= 1
    with pytest.raises(RuntimeError):
        q.validate_policy("permit(", SCHEMA)


def test_replay():
    trace = ('@100 scope(principal: User::"a", resource: Doc::"d") Action::"read"::request(callerPrincipal: User::"a")\n'
             '@105 Action::"read"::response()\n'
             '@107 scope(principal: User::"a", resource: Doc::"d") Action::"read"::request(callerPrincipal: User::"a")')
    assert q.replay(ONCE, SCHEMA, trace) == "@100 (time point 0): true\n@107 (time point 2): false"
    assert q.replay(ONCE, SCHEMA, "") == ""
    with pytest.raises(RuntimeError, match="^trace parse: "):
        q.replay(ONCE, SCHEMA, "junk")


def test_failure_order_of_authorize_request():
    with pytest.raises(RuntimeError):
        q.authorize_request("permit(", SCHEMA, *READ[:3], "{")
    with pytest.raises(ValueError, match="^EOF while parsing an object at line 1 column 1$"):
        q.authorize_request(ONCE, SCHEMA, *READ[:3], "{")
    with pytest.raises(ValueError, match="^input_json must be a JSON object$"):
        q.authorize_request(ONCE, SCHEMA, *READ[:3], "[]")
    with pytest.raises(ValueError, match="line 1 column"):
        q.authorize_request(ONCE, SCHEMA, *READ[:3], '{"a":1e400}')
    with pytest.raises(TypeError, match="^argument 'input_json': ") as info:
        q.authorize_request(ONCE, SCHEMA, *READ[:3], b"{}")
    assert info.value.__cause__ is not None
    with pytest.raises(TypeError, match="^argument 'policy_source': "):
        q.authorize_request(b"permit(", SCHEMA, *READ[:3], "{")
    with pytest.raises(UnicodeEncodeError):
        q.authorize_request(ONCE, SCHEMA, *READ[:3], '{"a":"\ud800"}')


def test_function_forgets_and_instance_remembers():
    assert q.authorize_request(ONCE, SCHEMA, *READ) == "Allow"
    assert q.authorize_request(ONCE, SCHEMA, *READ) == "Allow"
    a = NativeAuthorizer(ONCE, SCHEMA)
    with pytest.raises(ValueError):
        a.authorize_request(*READ[:3], "[]")
    assert a.authorize_request(*READ) == "Allow"
    assert a.authorize_request(*READ) == "Deny"
    # A Deny from a failed step still counts.
    b = NativeAuthorizer(ONCE, SCHEMA)
    assert b.authorize_request(*READ[:3], '{"a":1e16}') == "Deny"
    assert b.authorize_request(*READ) == "Deny"


def test_principal_without_entity_form_denies():
    assert q.authorize_request(ONCE, SCHEMA, "Action::read", "alice", 'Doc::"d"', "{}") == "Deny"


def test_class_surface():
    assert repr(NativeAuthorizer) == "<class '_quorrel_native.NativeAuthorizer'>"
    assert NativeAuthorizer.__module__ == "_quorrel_native"
    assert (NativeAuthorizer.__name__, NativeAuthorizer.__qualname__) == ("NativeAuthorizer", "NativeAuthorizer")
    assert NativeAuthorizer.__bases__ == (object,)
    with pytest.raises(TypeError):
        NativeAuthorizer.authorize_request = None
    with pytest.raises(TypeError):
        type("Sub", (NativeAuthorizer,), {})
    a = NativeAuthorizer(ONCE, SCHEMA)
    assert not hasattr(a, "__dict__")
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(a)
    with pytest.raises(RuntimeError):
        NativeAuthorizer("permit(", SCHEMA)


def test_method_through_the_class():
    a = NativeAuthorizer(ONCE, SCHEMA)
    assert NativeAuthorizer.authorize_request(a, *READ) == "Allow"
    assert NativeAuthorizer.authorize_request(a, action=READ[0], principal=READ[1], resource=READ[2],
                                              input_json=READ[3]) == "Deny"
    assert a.authorize_request.__self__ is a
    # The arity is checked before the receiver.
    for args in [(), (5,), (5, *READ[:3]), (5, *READ, "more")]:
        with pytest.raises(TypeError, match="authorize_request"):
            NativeAuthorizer.authorize_request(*args)
    for receiver in [5, "text", None, q]:
        with pytest.raises(TypeError, match=r"^argument 'self': '\w+' object cannot be converted to "
                                            r"'NativeAuthorizer'$"):
            NativeAuthorizer.authorize_request(receiver, *READ)
    # The receiver is checked before the other arguments are converted.
    with pytest.raises(TypeError, match="^argument 'self'"):
        NativeAuthorizer.authorize_request(5, b"x", *READ[1:])
    with pytest.raises(TypeError, match="^argument 'action'"):
        NativeAuthorizer.authorize_request(a, b"x", *READ[1:])


def test_help_lists_the_method_among_the_methods():
    kinds = {a.name: (a.kind, a.defining_class) for a in inspect.classify_class_attrs(NativeAuthorizer)}
    assert kinds["authorize_request"] == ("method", NativeAuthorizer)
    assert "__getattribute__" not in vars(NativeAuthorizer)
    text = pydoc.render_doc(NativeAuthorizer, renderer=pydoc.plaintext)
    methods = text.split("Methods defined here:")[1].split("-" * 20)[0]
    assert "authorize_request(self, /, action, principal, resource, input_json)" in methods
    assert "__getattribute__" not in text
    # The descriptor binds like a method and is not made from Python.
    a = NativeAuthorizer(ONCE, SCHEMA)
    descriptor = vars(NativeAuthorizer)["authorize_request"]
    assert descriptor.__get__(None, NativeAuthorizer) is descriptor
    assert descriptor.__get__(a, NativeAuthorizer)(*READ) == "Allow"
    assert (descriptor.__name__, descriptor.__qualname__) == ("authorize_request", "NativeAuthorizer.authorize_request")
    assert descriptor.__objclass__ is NativeAuthorizer
    with pytest.raises(TypeError):
        type(descriptor)()


def test_cross_thread_call_and_drop(monkeypatch):
    a = NativeAuthorizer(ONCE, SCHEMA)
    caught = {}

    def call():
        try:
            a.authorize_request(*READ)
        except Exception as e:  # must not catch the panic exception
            caught["exception"] = e
        except BaseException as e:
            caught["base"] = e

    t = threading.Thread(target=call)
    t.start()
    t.join()
    assert "exception" not in caught
    assert "unsendable, but sent to another thread" in str(caught["base"])
    assert a.authorize_request(*READ) == "Allow"

    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append(u))
    holder = [a]
    del a

    def drop():
        holder.clear()
        gc.collect()

    t = threading.Thread(target=drop)
    t.start()
    t.join()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert "is unsendable, but is being dropped on another thread" in str(reports[0].exc_value)


# "request" is an ordinary event here; only "check" events are decided.
CHECK_EVENTS = """
decision event <A>::check {
    pin callerPrincipal: principalType(A) = principal,
}

event <A>::request {
    pin callerPrincipal: principalType(A) = principal,
}
"""


def test_request_kind_that_is_no_decision_gives_no_decision():
    allow = 'permit(principal, action, resource);'
    assert q.authorize_request(allow, SCHEMA, *READ, event_schema_source=CHECK_EVENTS) == "NoDecision"
    a = NativeAuthorizer(allow, SCHEMA, CHECK_EVENTS)
    assert a.authorize_request(*READ) == "NoDecision"
    assert q.authorize_request(allow, SCHEMA, *READ) == "Allow"


def test_undeclared_provider_denies_every_request():
    # The module declares no providers, so a provider call can never be
    # evaluated; even the action the call does not guard is denied.
    policies = """
permit(principal, action, resource) when { ns::p(principal) == "ok" };
permit(principal, action == Action::"read", resource);
"""
    assert q.authorize_request(policies, SCHEMA, *READ) == "Deny"
    assert NativeAuthorizer(policies, SCHEMA).authorize_request(*READ) == "Deny"


def test_readme_example_pair_is_valid():
    # The first thing a newcomer tries: the README's policy validates against
    # the README's schema.
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    block = readme.read_text().split("```python\n", 1)[1].split("```", 1)[0]
    names = {}
    for node in ast.parse(block).body:
        if isinstance(node, ast.Assign) and node.targets[0].id in ("SCHEMA", "POLICY"):
            exec(compile(ast.Module([node], []), "README.md", "exec"), names)
    assert q.validate_policy(names["POLICY"], names["SCHEMA"]) == {"passed": True, "errors": [], "warnings": []}
    assert q.authorize_request(names["POLICY"], names["SCHEMA"], *READ[:3], '{"n": 2}') == "Allow"
