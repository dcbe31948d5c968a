"""NativeAuthorizer.authorize_request per call from Python, by policy count
and by the size of the event log the temporal conditions run over, beside the
official Cedar engine deciding the same request on the lowered policies.

The policy set of n policies has (n + 1) // 2 temporal policies (counts and
"formerly" over the log) and n // 2 plain permits. Our time is the median of
21 calls of the method once the log holds that many earlier calls. The engine's
time is statefulIsAuthorized (the policy set preparsed) on the lowered
policies with the context and entities our authorizer gives it (the temporal
results, all false here; the bare principal and resource and the augmented
schema's action entities), measured in the same run by engine.cjs;
isAuthorized (parsing the policies per call) is shown beside it. The ratio is
ours / statefulIsAuthorized. The engine needs node and the oracle installed
(cd tests/oracle && npm ci); without them its columns say n/a.

A log size whose filling would take more than five minutes at the time per
call measured at the size before is skipped; from 1,000 policies on only the
log of 100 calls is measured. The time per temporal condition (ours divided
by the number of temporal policies) should stay flat as the set grows: goal
at most 1.5 times from 100 to 10,000 policies, and ours / stateful at most
0.33 at every size.

Then the construction of a NativeAuthorizer and its first call, per policy,
over a set of 100, 1,000 and 10,000 policies, half of them temporal (a count, a
`formerly`, a `previous` and a `since` in turn, each with its own window or
bound), the rest plain permits: goal at most 1.5 times from 1,000 to 10,000.

usage: bench.py [max_log [max_policies]]   (default 10000 10000)
"""

import json
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time

import _quorrel_native as q

SCHEMA = """
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc };
"""

REQUEST = ("Action::read", 'User::"u0"', 'Doc::"d"', "{}")
ENGINE = pathlib.Path(__file__).resolve().parent / "engine.cjs"
FILL_LIMIT_S = 300


def policies(n):
    out = []
    for i in range((n + 1) // 2):
        if i % 2 == 0:
            out.append(f'forbid(principal, action, resource) when {{ temporal {{ '
                       f'count_within(1h, Action::"read"::request{{}}) > {1000000 + i} }} }};')
        else:
            out.append(f'forbid(principal, action == Action::"read", resource) when {{ temporal {{ '
                       f'formerly within {i}m Action::"write"::request{{}} }} }};')
    out += [f'permit(principal == User::"u{i}", action == Action::"read", resource);' for i in range(n // 2)]
    return "\n".join(out)


def operator_policies(n):
    """n policies, (n + 1) // 2 temporal ones of four kinds, then permits."""
    out = []
    for i in range((n + 1) // 2):
        action = "read" if i % 8 < 4 else "write"
        kind = i % 4
        if kind == 0:
            body = f'count_within(1h, Action::"read"::request{{}}) > {1000000 + i}'
        elif kind == 1:
            body = f'formerly within {i}m Action::"write"::request{{}}'
        elif kind == 2:
            body = f'previous within {i}m Action::"write"::request{{}}'
        else:
            body = f'!Action::"write"::request{{}} since within {i}m Action::"read"::request{{}}'
        scope = "action" if kind == 0 else f'action == Action::"{action}"'
        out.append(f"forbid(principal, {scope}, resource) when {{ temporal {{ {body} }} }};")
    out += [f'permit(principal == User::"u{i}", action == Action::"read", resource);' for i in range(n // 2)]
    return "\n".join(out)


def construction_rows(max_policies, rounds=3):
    """Per policy count, the median over `rounds` of building a fresh
    NativeAuthorizer and of its first call, in CPU time (user and system: the
    pages a build faults in count, waiting for a core on a busy machine does
    not)."""
    print("construction: policies  build us/policy  first call us/policy  (CPU time, median of "
          f"{rounds})")
    for n in (100, 1000, 10000):
        if n > max_policies:
            continue
        source = operator_policies(n)
        builds, firsts = [], []
        for _ in range(rounds):
            start = time.process_time()
            a = q.NativeAuthorizer(source, SCHEMA)
            built = time.process_time()
            a.authorize_request(*REQUEST)
            first = time.process_time()
            del a
            builds.append(built - start)
            firsts.append(first - built)
        print(f"              {n:<8}  {statistics.median(builds) / n * 1e6:15.1f}"
              f"  {statistics.median(firsts) / n * 1e6:20.2f}", flush=True)


def engine_times(source, schema=SCHEMA, request_input=None, action="read"):
    """The engine's per-call times for the lowered form of `source`, or None.
    `request_input`, when given, is the request's input (its context.input);
    `action`, the id of the request's action."""
    if shutil.which("node") is None:
        return None
    lowered = q.lower_to_cedar(source, schema)
    fields = sorted(set(re.findall(r"context\.(policy_\d+__temporal_\d+)", lowered)))
    context = {f: False for f in fields}
    if request_input is not None:
        context["input"] = request_input
    job = {
        "policies": lowered,
        "schema": q.cedar_schema(source, schema),
        "principal": {"type": "User", "id": "u0"},
        "action": {"type": "Action", "id": action},
        "resource": {"type": "Doc", "id": "d"},
        "context": context,
    }
    run = subprocess.run(["node", str(ENGINE)], input=json.dumps(job), capture_output=True, text=True)
    if run.returncode != 0:
        print(f"engine not measured: {node_error(run.stderr) or f'engine.cjs exited with {run.returncode}'}")
        return None
    return json.loads(run.stdout)


def node_error(stderr):
    """The error line of a failed node run: the first line that names an
    error (node prints the failing source line before it and its stack and
    version banner after it), else the first non-empty line."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for line in lines:
        if re.match(r"^(\w+Error|Error)\b", line):
            return line
    return lines[0] if lines else ""


def fill(authorizer, calls):
    for _ in range(calls):
        authorizer.authorize_request(*REQUEST)


def per_call(authorizer, calls, request=REQUEST):
    """The median time of `calls` single calls, in microseconds (the machine
    is shared, so one slow call must not count)."""
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        authorizer.authorize_request(*request)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def main():
    max_log = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    max_policies = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    target = None
    print("policies  log     ours us/call  us/condition  engine stateful us  engine isAuthorized us  ours/stateful")
    for n in (1, 10, 100, 1000, 10000):
        if n > max_policies:
            continue
        source = policies(n)
        engine = engine_times(source)
        ours = 0.0
        conditions = (n + 1) // 2
        for log in (100, 1000, 10000):
            if log > max_log or (n >= 1000 and log > 100):
                continue
            # Filling the log costs at least the last time per call for each
            # event; a size that would take more than FILL_LIMIT_S is left out.
            if ours * log / 1e6 > FILL_LIMIT_S:
                print(f"{n:<8}  {log:<6}  skipped: filling the log would take more than {ours * log / 1e6:.0f} s")
                continue
            a = q.NativeAuthorizer(source, SCHEMA)
            fill(a, log)
            ours = per_call(a, 21)
            per = ours / conditions
            if engine is None:
                print(f"{n:<8}  {log:<6}  {ours:12.1f}  {per:12.2f}  {'n/a':>18}  {'n/a':>22}  {'n/a':>13}")
            else:
                assert q.authorize_request(source, SCHEMA, *REQUEST) == engine["decision"].capitalize()
                ratio = ours / engine["stateful_us"]
                print(f"{n:<8}  {log:<6}  {ours:12.1f}  {per:12.2f}  {engine['stateful_us']:18.1f}"
                      f"  {engine['plain_us']:22.1f}  {ratio:13.2f}", flush=True)
                if (n, log) == (10, 10000):
                    target = ratio
    if target is not None:
        print(f"10 policies at 10,000 events: ours / statefulIsAuthorized = {target:.2f} (goal: at most 0.33)")
    construction_rows(max_policies)


if __name__ == "__main__":
    main()
