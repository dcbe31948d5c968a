"""Cedar schemas with long chains, through every entry point that reads a schema.

A chain of common-type aliases is as long as the text makes it, and so is a
chain of entity-type parents: neither is nesting, so neither may cost native
stack per link or memory per pair of links. The calls run on a Python thread
with a 1 MiB stack, in a child process, so that a stack overflow fails the
test instead of ending the test run.
"""

import os
import subprocess
import sys

import _quorrel_native

SCRIPT = r'''
import sys
import threading
import _quorrel_native as q

POLICY = 'permit(principal, action == Action::"view", resource) when { context.input.n == 1 };'
IN_TOP = 'permit(principal in G{top}::"top", action == Action::"view", resource);'
REQUEST = ("Action::view", 'E::"a"', 'E::"b"', '{"n": 1}')

def aliases(n, last="Long"):
    lines = [f"type T{i} = T{i + 1};" for i in range(n)]
    lines.append(f"type T{n} = {last};")
    lines.append("entity E { a: T0 };")
    lines.append("action view appliesTo { principal: E, resource: E, context: { input: { n: Long } } };")
    return "\n".join(lines)

def parents(n):
    lines = [f"entity G{i} in [G{i + 1}];" for i in range(n)]
    lines.append(f"entity G{n};")
    lines.append("entity E;")
    lines.append(f"action view appliesTo {{ principal: [G0, E], resource: E, context: {{ input: {{ n: Long }} }} }};")
    return "\n".join(lines)

def calls(policy, schema, request=REQUEST):
    out = []
    for name, call in (
        ("cedar_schema", lambda: len(q.cedar_schema(policy, schema)) > 0),
        ("validate_policy", lambda: q.validate_policy(policy, schema)["errors"] or "valid"),
        ("lower_to_cedar", lambda: len(q.lower_to_cedar(policy, schema)) > 0),
        ("authorize_request", lambda: q.authorize_request(policy, schema, *request)),
        ("NativeAuthorizer", lambda: q.NativeAuthorizer(policy, schema).authorize_request(*request)),
    ):
        try:
            out.append(call())
        except RuntimeError as error:
            out.append("error: " + str(error).splitlines()[0][:100])
    return out

results = []
def work():
    for n in (20000, 100000):
        results.append([f"aliases {n}"] + calls(POLICY, aliases(n)))
    results.append(["alias cycle"] + calls(POLICY, aliases(20000, last="T0")))
    n = 10000
    results.append([f"parents {n}"] + calls(IN_TOP.format(top=n), parents(n),
                                            ("Action::view", 'G0::"a"', 'E::"b"', '{"n": 1}')))

threading.stack_size(1024 * 1024)
thread = threading.Thread(target=work)
thread.start()
thread.join()
for line in results:
    print(line)
'''


def test_long_chains_on_a_small_thread_stack():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_quorrel_native.__file__))
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    # Like the official engine, a chain of aliases of any length is a valid
    # schema, and the attribute it types is a Long.
    assert lines[0] == "['aliases 20000', True, 'valid', True, 'Allow', 'Allow']", done.stdout
    assert lines[1] == "['aliases 100000', True, 'valid', True, 'Allow', 'Allow']", done.stdout
    cycle = "cycle in common type references containing"
    assert lines[2].startswith("['alias cycle', 'error: ") and lines[2].count(cycle) == 5, lines[2]
    # The principal's type is ten thousand parent links below the group's.
    assert lines[3] == "['parents 10000', True, 'valid', True, 'Deny', 'Deny']", done.stdout
    assert len(lines) == 4, done.stdout
