"""NativeAuthorizer.authorize_request per call on temporal shapes whose scans
used to revisit the whole log, by the size of the log.

Each shape is the temporal block of one forbid on `view` (beside a permit of
everything). The requests: one principal, one in five an `edit`, input.n =
k mod 50 for the k-th request, every timestamp 0 (as every request from
Python), so every window holds the whole log. A time is the median of 7
calls once the log holds that many requests; the growth is the exponent
between two sizes (time ~ size^growth). Goal: at most 1 ms per call at
10,000 events and growth at most 1.2 from 1,000 to 100,000.

A size whose filling would take more than FILL_LIMIT_S seconds at the time
per call measured at the size before is skipped.

Then `replay` of a trace of the same requests (timestamps one second apart,
the principal and resource also in the fields callerPrincipal and
callerResource, as logged requests carry them) under `formerly` nested 2 and
8 levels deep around a body that never holds: the time per event, which
should stay what the authorizer costs per request, whatever the trace's
length.

usage: shapes.py [max_log [shape ...]]   (default 100000, every shape;
                                          "replay" for the replay rows alone)
"""

import math
import statistics
import sys
import time

import _quorrel_native as q

SCHEMA = """
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc, context: { input?: { n?: Long, s?: String } } };
"""

VIEW = 'Action::"view"::request'
EDIT = 'Action::"edit"::request'
SHAPES = {
    "formerly_since_not": f"exists (p: Long). formerly within 1h ({VIEW}{{input.n: p}} && "
                          f"(!{EDIT}{{input.n: 999}} since within 1h {EDIT}{{input.n: p}}))",
    "formerly_since": f"exists (p: Long). formerly within 1h ({VIEW}{{input.n: p}} && "
                      f"({VIEW}{{}} since within 1h {EDIT}{{input.n: p}}))",
    "formerly_previous": f"exists (p: Long). formerly within 1h ({VIEW}{{input.n: p}} && "
                         f"(previous within 1h {EDIT}{{input.n: p}}))",
    "formerly_and_not": f"exists (p: Long). (formerly within 1h {VIEW}{{input.n: p}} && "
                        f"!(formerly within 1h {EDIT}{{input.n: p}}))",
    "negated_or": f"formerly within 1h (!(!{VIEW}{{input.n: 100}} && !{EDIT}{{input.n: 101}}))",
    "count_pairs": f"(count for (p: Long), (q: Long). where formerly within 24h ({VIEW}{{input.n: p}} && "
                   f"formerly within 24h {EDIT}{{input.n: q}})) > 1000000000",
    "nested_formerly": f"formerly within 1h (formerly within 1h (!{VIEW}{{}} && !{EDIT}{{}}))",
}
SIZES = (1000, 10000, 100000)
FILL_LIMIT_S = 300


def source(body):
    return ("permit(principal, action, resource);\n"
            f'forbid(principal, action == Action::"view", resource) when {{ temporal {{ {body} }} }};')


def request(authorizer, k):
    action = "Action::edit" if k % 5 == 4 else "Action::view"
    return authorizer.authorize_request(action, 'User::"u"', 'Doc::"d"', '{"n": %d}' % (k % 50))


def replay_rows(max_log):
    print("replay: levels  events  total s  us/event")
    for levels in (2, 8):
        body = f"{VIEW}{{input.n: 999}}"
        for _ in range(levels):
            body = f"formerly within 1h ({body})"
        text = source(body)
        for size in SIZES:
            if size > max_log:
                continue
            lines = []
            for k in range(size):
                action = "edit" if k % 5 == 4 else "view"
                lines.append(f'@{k} scope(principal: User::"u", resource: Doc::"d") Action::"{action}"::request('
                             f'callerPrincipal: User::"u", callerResource: Doc::"d", input: {{n: {k % 50}}})')
            start = time.perf_counter()
            q.replay(text, SCHEMA, "\n".join(lines))
            total = time.perf_counter() - start
            print(f"        {levels:<6}  {size:<6}  {total:7.2f}  {total / size * 1e6:8.1f}", flush=True)
            if total > FILL_LIMIT_S / 10:
                break


def main():
    max_log = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    names = sys.argv[2:] or list(SHAPES) + ["replay"]
    if "replay" in names:
        names.remove("replay")
        replay_rows(max_log)
    print("shape               log     ours us/call  growth")
    for name in names:
        text = source(SHAPES[name])
        assert q.validate_policy(text, SCHEMA)["passed"], name
        authorizer = q.NativeAuthorizer(text, SCHEMA)
        k = 0
        last = None  # (size, us per call)
        for size in SIZES:
            if size > max_log:
                continue
            if last is not None and last[1] * (size - k) / 1e6 > FILL_LIMIT_S:
                print(f"{name:<18}  {size:<6}  skipped: filling the log would take more than "
                      f"{last[1] * (size - k) / 1e6:.0f} s", flush=True)
                break
            while k < size:
                request(authorizer, k)
                k += 1
            times = []
            for _ in range(7):
                start = time.perf_counter()
                request(authorizer, k)
                times.append(time.perf_counter() - start)
                k += 1
            us = statistics.median(times) * 1e6
            growth = "" if last is None else f"{math.log(us / last[1]) / math.log(size / last[0]):6.2f}"
            print(f"{name:<18}  {size:<6}  {us:12.1f}  {growth}", flush=True)
            last = (size, us)


if __name__ == "__main__":
    main()
