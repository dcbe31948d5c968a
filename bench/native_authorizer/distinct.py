"""NativeAuthorizer.authorize_request per call over N fields that differ in a
window or a literal at a position inside the condition (under another
temporal operator), against N identical copies of the first field: whether
fields that differ only in such a parameter share their kept state.

Each field is the temporal block of one forbid on `view` (beside a permit of
everything); field k (k = 0..N-1) writes k into its condition
(E = Action::"edit"::request, V = Action::"view"::request, EVER = the
largest Long, 9223372036854775807):
  1  ever_inner_window     formerly within EVER s (V{} && !(formerly within
                           (3600+k)s V{callerResource: resource}))      N = 300
  1c outer_inner_window    the same under `formerly within 1000000000s`
                           (a control: an outer window that is not the
                           whole log)                                   N = 300
  2  ever_inner_literal    formerly within EVER s (V{} && !(formerly within
                           1h V{callerResource: resource, input.n: k}))  N = 300
  3  binder_windows        exists (p: Long). formerly within (3600+k)s
                           (V{input.n: p} && (!E{input.n: 999} since
                           within (3600+k)s E{input.n: p}))             N = 300
  4  since_windows         (!(formerly within (600+k)s E{input.n: 999}))
                           since within (3600+k)s E{input.n: 5}  (an
                           anchor no event matches)                     N = 300
  4b since_windows_carried the same with the anchor E{input.n: 1}, a value
                           the log carries                              N = 300
  4c since_anchor_window   the same with the anchor E{input.n: 1} &&
                           formerly within (1800+k)s V{}                N = 300
  5a two_literals          formerly within 1h E{callerResource: resource,
                           input.n: k, input.s: "kk"}                   N = 10^4
  5b nested_literal        formerly within 1h (V{} && formerly within 1h
                           E{input.n: k})                               N = 10^4
  5g one_literal           formerly within 1h E{input.n: k} (the literal
                           that already shares: the guarded figure for 5a
                           and 5b)                                      N = 10^4

The requests: 200 principals in turn, 30 resources, input.n = c mod 4 for
the c-th call, one in five an edit, every timestamp 0 (as every request from
Python). Conditions count the requesting principal's own events, and 200 is
a multiple of 5: a principal's calls are all views or all edits, so an
`E{...}` predicate never holds at a view; the figures are what the fields
keep and scan over the log, not what they decide. For the rows of 10^4
fields the edits carry input.n = k and input.s = "kk", k cycling through
0..N-1, and the log first carries every field's constants: the first N edits
of the sequence of calls, without the views between them (the fill); the
calls go on from there.

Each row and variant runs in a fresh process. Ours is the median CPU time
(the machine is shared) of the last half of the calls; per field is that
divided by N; the mean is the CPU time of all the calls over their number
(it holds the calls that rebuild or drop kept state, which the median of the
last calls leaves out once a budget caps what is kept); +MB is the growth of
the resident set from the built authorizer to the end of the calls (the fill
included). The ratio is the distinct fields' time over the copies' (and
their growth in MB beside). The engine's time is statefulIsAuthorized on the
distinct fields' lowered policies for a `view` request (engine.cjs, as in
bench.py).

Goals: every row at most 2 times its identical copies, 5a and 5b at most
1.5 times the guarded figure (5g) per call, and kept memory that does not
grow per call beyond what the windows hold.

While fields of 10^4 keep their literals each, a full run takes about ten
minutes of CPU time, most of it the fill and calls of 5a and 5b; the rows of
300 fields take about two.

usage: distinct.py [row ...] [--calls N]   (default every row, 1,500 calls;
                                            a row by name or number)
"""

import json
import statistics
import subprocess
import sys
import time

import _quorrel_native as q

from bench import engine_times
from copies import resident_mb
from shapes import EDIT as E
from shapes import SCHEMA
from shapes import VIEW as V

EVER = 9223372036854775807
SMALL = 300
LARGE = 10000

# name: (number, fields, filled, condition of field k)
ROWS = {
    "ever_inner_window": (
        "1", SMALL, False,
        lambda k: f"formerly within {EVER}s ({V}{{}} && !(formerly within {3600 + k}s {V}{{callerResource: resource}}))"),
    "outer_inner_window": (
        "1c", SMALL, False,
        lambda k: f"formerly within 1000000000s ({V}{{}} && "
                  f"!(formerly within {3600 + k}s {V}{{callerResource: resource}}))"),
    "ever_inner_literal": (
        "2", SMALL, False,
        lambda k: f"formerly within {EVER}s ({V}{{}} && "
                  f"!(formerly within 1h {V}{{callerResource: resource, input.n: {k}}}))"),
    "binder_windows": (
        "3", SMALL, False,
        lambda k: f"exists (p: Long). formerly within {3600 + k}s ({V}{{input.n: p}} && "
                  f"(!{E}{{input.n: 999}} since within {3600 + k}s {E}{{input.n: p}}))"),
    "since_windows": (
        "4", SMALL, False,
        lambda k: f"(!(formerly within {600 + k}s {E}{{input.n: 999}})) since within {3600 + k}s {E}{{input.n: 5}}"),
    "since_windows_carried": (
        "4b", SMALL, False,
        lambda k: f"(!(formerly within {600 + k}s {E}{{input.n: 999}})) since within {3600 + k}s {E}{{input.n: 1}}"),
    "since_anchor_window": (
        "4c", SMALL, False,
        lambda k: f"(!(formerly within {600 + k}s {E}{{input.n: 999}})) since within {3600 + k}s "
                  f"({E}{{input.n: 1}} && formerly within {1800 + k}s {V}{{}})"),
    "two_literals": (
        "5a", LARGE, True,
        lambda k: f'formerly within 1h {E}{{callerResource: resource, input.n: {k}, input.s: "k{k}"}}'),
    "nested_literal": (
        "5b", LARGE, True,
        lambda k: f"formerly within 1h ({V}{{}} && formerly within 1h {E}{{input.n: {k}}})"),
    "one_literal": (
        "5g", LARGE, True,
        lambda k: f"formerly within 1h {E}{{input.n: {k}}}"),
}
CALLS = 1500


def source(conditions):
    body = [f'forbid(principal, action == Action::"view", resource) when {{ temporal {{ {c} }} }};'
            for c in conditions]
    return "\n".join(["permit(principal, action, resource);"] + body)


def request(authorizer, c, edit_value=None):
    """The c-th call; an edit carries input.n = edit_value and input.s =
    "k<edit_value>" when edit_value is given."""
    edit = c % 5 == 4
    if edit and edit_value is not None:
        context = '{"n": %d, "s": "k%d"}' % (edit_value, edit_value)
    else:
        context = '{"n": %d}' % (c % 4)
    return authorizer.authorize_request("Action::edit" if edit else "Action::view", f'User::"u{c % 200}"',
                                        f'Doc::"d{c % 30}"', context)


def measure(name, variant, calls):
    """One variant of one row, in this process; its figures as a dict."""
    _, n, filled, condition = ROWS[name]
    conditions = [condition(k) for k in range(n)] if variant == "distinct" else [condition(0)] * n
    text = source(conditions)
    start = time.process_time()
    a = q.NativeAuthorizer(text, SCHEMA)
    build = time.process_time() - start
    before = resident_mb()
    fill = 0.0
    first = 0
    if filled:
        start = time.process_time()
        for k in range(n):
            request(a, 5 * k + 4, k)
        fill = time.process_time() - start
        first = 5 * n
    times = []
    edits = 0
    for c in range(first, first + calls):
        value = None
        if filled and c % 5 == 4:
            value, edits = edits % n, edits + 1
        start = time.process_time()
        request(a, c, value)
        times.append(time.process_time() - start)
    ours = statistics.median(times[calls // 2:]) * 1e6
    return {"build_s": build, "fill_s": fill, "us": ours, "mean_us": sum(times) / calls * 1e6,
            "mb": resident_mb() - before}


def row(name, calls):
    number, n, _, condition = ROWS[name]
    got = {}
    for variant in ("distinct", "copies"):
        run = subprocess.run([sys.executable, __file__, "--measure", name, variant, str(calls)], check=True,
                             capture_output=True, text=True)
        got[variant] = json.loads(run.stdout)
        g = got[variant]
        print(f"{number:<3} {name:<22} {variant:<8}  {n:<6} {calls:<5}  {g['build_s']:7.2f}  {g['fill_s']:7.2f}"
              f"  {g['us']:12.1f}  {g['us'] / n * 1e3:8.1f}  {g['mean_us']:12.1f}  {g['mb']:+8.1f}", flush=True)
    engine = engine_times(source([condition(k) for k in range(n)]), SCHEMA, {"n": 1}, "view")
    if engine is None:
        stateful = "engine n/a"
    else:
        stateful = (f"engine stateful {engine['stateful_us']:.1f} us "
                    f"(distinct / stateful {got['distinct']['us'] / engine['stateful_us']:.2f})")
    ratio = got["distinct"]["us"] / got["copies"]["us"]
    mean = got["distinct"]["mean_us"] / got["copies"]["mean_us"]
    print(f"{'':<3} {name:<22} {'ratio':<8}  {ratio:.2f}x per call ({mean:.2f}x mean), {got['distinct']['mb']:+.1f} MB "
          f"against {got['copies']['mb']:+.1f} MB; {stateful}", flush=True)
    return got


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "--measure":
        print(json.dumps(measure(args[1], args[2], int(args[3]))))
        return
    calls = CALLS
    if "--calls" in args:
        at = args.index("--calls")
        calls = int(args[at + 1])
        del args[at:at + 2]
    by_number = {number: name for name, (number, *_) in ROWS.items()}
    names = [by_number.get(a, a) for a in args] or list(ROWS)
    for name in names:
        if name not in ROWS:
            sys.exit(f"no row {name}: one of {', '.join(f'{v[0]} {k}' for k, v in ROWS.items())}")
    print(f"load average: {open('/proc/loadavg').read().split(' ', 3)[:3]}")
    print("row name                   variant   fields calls  build s   fill s  ours us/call  ns/field  mean us/call"
          "       +MB",
          flush=True)
    got = {name: row(name, calls) for name in names}
    if "one_literal" in got:
        guarded = got["one_literal"]["distinct"]["us"]
        for name in ("two_literals", "nested_literal"):
            if name in got:
                print(f"{name}: {got[name]['distinct']['us'] / guarded:.2f}x the guarded figure "
                      f"(one_literal, {guarded:.1f} us per call)")


if __name__ == "__main__":
    main()
