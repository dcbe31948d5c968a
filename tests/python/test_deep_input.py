"""Input nested as deeply as the grammars accept, on Python threads with small stacks.

Loading such input needs a few MiB of native stack, more than a thread made
after `threading.stack_size(256 * 1024)` (or one started under an unlimited
RLIMIT_STACK, which gets 2 MiB) has. Every call must still complete. The
calls run in a child process, so that a stack overflow fails the test
instead of ending the test run.
"""

import os
import subprocess
import sys

import _quorrel_native

SCRIPT = r'''
import os
import signal
import threading
import _quorrel_native as q

SCHEMA = """
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc, context: { input: { amount: Long } } };
"""
PRED = 'Action::"read"::request{}'
HEAD = "permit(principal, action, resource) when { "
N = 256  # written nesting levels the grammars accept
CHAIN = 999  # links of a negation chain the trees accept
LINKS = 100000  # operands of a flat `||` chain
CONJUNCTS = 10000  # conjuncts of a flat chain in a `temporal` block

def nest(open_, inner, close, n):
    return open_ * n + inner + close * n

SHAPES = {
    "parentheses": HEAD + nest("(", "true", ")", N) + " };",
    "brackets": HEAD + nest("[", "1", "]", N) + " == " + nest("[", "1", "]", N) + " };",
    "records": HEAD + nest("{a: ", "true", "}", N) + " == " + nest("{a: ", "true", "}", N) + " };",
    "negations": HEAD + "!" * CHAIN + "false };",
    "temporal operators": HEAD + "temporal { " + nest("formerly within 1h (", PRED, ")", N) + " } };",
    "temporal negations": HEAD + "temporal { " + "!" * (CHAIN - 1) + PRED + " } };",
    "macro calls": "def temporal m(?a) { ?a };\n" + HEAD + "temporal { " + nest("m(", PRED, ")", N) + " } };",
    # A chain is one level of nesting, however long; the request is read at
    # the bottom of its spine.
    "flat chain": HEAD + "context.input.amount == 1" + " || false" * (LINKS - 1) + " };",
    "temporal flat chain": HEAD + "temporal { " + " && ".join([PRED] * CONJUNCTS) + " } };",
}
REQUEST = ("Action::read", 'User::"a"', 'Doc::"d"', '{"amount": 1}')

def run(name, text):
    out = [name]
    out.append(bool(q.validate_policy(text, SCHEMA)["errors"]) or "valid")
    out.append(len(q.lower_to_cedar(text, SCHEMA)) > 0)
    out.append(q.authorize_request(text, SCHEMA, *REQUEST))
    out.append(q.NativeAuthorizer(text, SCHEMA).authorize_request(*REQUEST))
    return out

def errors():
    out = []
    for text in ["permit(", HEAD + nest("(", "true", ")", N + 1) + " };"]:
        try:
            q.validate_policy(text, SCHEMA)
        except RuntimeError as error:
            out.append(str(error).splitlines()[0][:120])
    return out

results = []
def work():
    for name, text in SHAPES.items():
        results.append(run(name, text))
    results.append(errors())

threading.stack_size(256 * 1024)
thread = threading.Thread(target=work)
thread.start()
thread.join()
for line in results:
    print(line)

# A child made by fork() has none of the parent's threads: it must not wait
# for the parent's helper.
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a hung child ends instead of outliving the test
    thread = threading.Thread(target=lambda: q.validate_policy(SHAPES["parentheses"], SCHEMA))
    thread.start()
    thread.join()
    os._exit(0)
print("child", os.waitpid(pid, 0)[1])
'''


def test_deepest_input_on_a_small_thread_stack():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_quorrel_native.__file__))
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[:9] == [
        "['parentheses', 'valid', True, 'Allow', 'Allow']",
        "['brackets', 'valid', True, 'Allow', 'Allow']",
        "['records', 'valid', True, 'Allow', 'Allow']",
        "['negations', 'valid', True, 'Allow', 'Allow']",
        "['temporal operators', 'valid', True, 'Allow', 'Allow']",
        "['temporal negations', 'valid', True, 'Allow', 'Allow']",
        "['macro calls', 'valid', True, 'Allow', 'Allow']",
        "['flat chain', 'valid', True, 'Allow', 'Allow']",
        "['temporal flat chain', 'valid', True, 'Allow', 'Allow']",
    ], done.stdout
    # Failures on the helper thread come back as the usual exceptions.
    assert len(lines) == 11, done.stdout
    assert lines[9].startswith("['") and "', '" in lines[9] and "nested too deeply" in lines[9], lines[9]
    assert lines[10] == "child 0"
