"""NativeAuthorizer.authorize_request per call over N copies of one temporal
condition, one `forbid` on `view` each (beside a permit of everything), by
the number of copies, beside the official engine deciding the same request
on the lowered policies.

The conditions (E = Action::"edit"::request, V = Action::"view"::request):
  formerly     formerly within 1h E{}                 (N identical copies)
  since        V{} since within 1h E{}                (N identical copies)
  since_not    (!(formerly within 600s E{input.n: 999})) since within 1h
               E{input.n: 5}                          (N identical copies)
  formerly_K   formerly within 1h E{input.n: K}       (K = 0..N-1)
  since_K      V{} since within 1h E{input.n: K}      (K = 0..N-1)
  previous, binder, gap, nested, count_for, pair_count, count_within, sum:
               N identical copies of the shape of that name (CONDITIONS)
The requests: 200 principals in turn, 30 resources, input.n = k mod 4, one
in five an edit, every timestamp 0 (as every request from Python). Ours is
the median CPU time of the last 100 of 200 calls (CPU time: the machine is
shared); per field is that divided by N. The build is the CPU time and the
growth of the resident set of constructing the authorizer. The engine's time
is statefulIsAuthorized on the lowered policies (measured by engine.cjs as
in bench.py) for a `view` request.

Goals: N identical copies of any condition at most 1.5 times the same number
of identical `formerly` copies per call; per field flat within 1.5 times
from 10^2 to 10^4; ours / stateful at most 0.33 for 10^4 `since` copies.

usage: copies.py [max_copies [condition ...]]   (default 10000, every one)
"""

import statistics
import subprocess
import sys
import time

import _quorrel_native as q

from bench import engine_times
from shapes import EDIT as E
from shapes import SCHEMA
from shapes import VIEW as V

CONDITIONS = {
    "formerly": f"formerly within 1h {E}{{}}",
    "since": f"{V}{{}} since within 1h {E}{{}}",
    "since_not": f"(!(formerly within 600s {E}{{input.n: 999}})) since within 1h {E}{{input.n: 5}}",
    "formerly_K": f"formerly within 1h {E}{{input.n: K}}",
    "since_K": f"{V}{{}} since within 1h {E}{{input.n: K}}",
    "previous": f"previous within 1h {E}{{}}",
    "binder": f"exists (p: Long). formerly within 1h ({V}{{input.n: p}} && "
              f"(!{E}{{input.n: 999}} since within 1h {E}{{input.n: p}}))",
    "gap": f"formerly within 1h ({V}{{}} && !(formerly within 600s {E}{{}}))",
    "nested": f"formerly within 1h ({V}{{}} && formerly within 600s {E}{{}})",
    "count_for": f"(count for (x: Long). where formerly within 1h {V}{{input.n: x}}) > 2",
    "pair_count": f"(count for (p: Long), (q: Long). where formerly within 1h ({V}{{input.n: p}} && "
                  f"formerly within 1h {E}{{input.n: q}})) > 20",
    "count_within": f"count_within(1h, {E}{{}}) > 5",
    "sum": f"(sum a for (a: Long). where formerly within 1h {V}{{input.n: a}}) > 5",
}
CALLS = 200


def source(condition, n):
    body = [f'forbid(principal, action == Action::"view", resource) when {{ temporal {{ '
            f'{condition.replace("K", str(k))} }} }};' for k in range(n)]
    return "\n".join(["permit(principal, action, resource);"] + body)


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 1e6


def row(name, n):
    """One row, measured in this process: a fresh one per row, so that the
    build's growth of the resident set is its own."""
    text = source(CONDITIONS[name], n)
    before = resident_mb()
    start = time.process_time()
    a = q.NativeAuthorizer(text, SCHEMA)
    build = time.process_time() - start
    grown = resident_mb() - before
    times = []
    for k in range(CALLS):
        action = "Action::edit" if k % 5 == 4 else "Action::view"
        start = time.process_time()
        a.authorize_request(action, f'User::"u{k % 200}"', f'Doc::"d{k % 30}"', '{"n": %d}' % (k % 4))
        times.append(time.process_time() - start)
    ours = statistics.median(times[CALLS // 2:]) * 1e6
    del a
    out = f"{name:<10}  {n:<6}  {build:7.2f}  {grown:9.0f}  {ours:12.1f}  {ours / n * 1e3:8.1f}"
    engine = engine_times(text, SCHEMA, {"n": 1}, "view") if n == 10000 else None
    if engine is None:
        print(out, flush=True)
    else:
        print(f"{out}  {engine['stateful_us']:18.1f}  {ours / engine['stateful_us']:13.2f}", flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--row":
        row(sys.argv[2], int(sys.argv[3]))
        return
    max_copies = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    names = sys.argv[2:] or list(CONDITIONS)
    print("condition   copies  build s  build +MB  ours us/call  ns/field  engine stateful us  ours/stateful",
          flush=True)
    for name in names:
        for n in (100, 1000, 10000):
            if n <= max_copies:
                subprocess.run([sys.executable, __file__, "--row", name, str(n)], check=True)


if __name__ == "__main__":
    main()
