"""NativeAuthorizer.authorize_request per call when the log holds many
principals, on temporal shapes that narrow by the requesting principal (the
pin every predicate gets) and by one more key: the shared resource, or a
literal field that many principals' events carry.

Each shape is the temporal block of one forbid (beside a permit of
everything). Every request carries input.n = 3 (so every `view` matches the
literal), one in five is an `edit`, all on one resource; every timestamp is 0
(as every request from Python), so every window holds the whole log. A time is
the median of 21 calls.

many: 10,000 principals, each with two requests in turn (20,000 events);
  then requests of principals already seen. Goal: at most 30 us per call.
fresh: a principal never seen before on every request; the time at 1,000,
  10,000 and 100,000 events and the growth exponent between sizes
  (time ~ size^growth). Goal: growth at most 1.2.
replay: `replay` of a trace of such requests (a new principal per event,
  timestamps one second apart) under the count: total and time per event,
  which should not grow with the trace's length.

A size whose filling would take more than FILL_LIMIT_S seconds at the time
per call measured at the size before is skipped.

usage: principals.py [max_log [row ...]]   (default 100000; rows: many
                                            fresh replay)
"""

import math
import statistics
import sys
import time

import _quorrel_native as q

SCHEMA = """
entity User;
entity Doc;
action view, edit appliesTo { principal: User, resource: Doc,
                              context: { input?: { n?: Long, s?: String, tag?: String } } };
"""

VIEW = 'Action::"view"::request'
EDIT = 'Action::"edit"::request'
SHAPES = {
    "formerly_resource": f"formerly within 1h {EDIT}{{callerResource: resource}}",
    "formerly_literal": f"formerly within 1h {EDIT}{{input.n: 3}}",
    "count_within_literal": f"count_within(1h, {VIEW}{{input.n: 3}}) > 2",
    "since_literal": f"!{EDIT}{{input.n: 999}} since within 1h {VIEW}{{input.n: 3}}",
}
FRESH_SIZES = (1000, 10000, 100000)
FILL_LIMIT_S = 300


def source(body):
    return ("permit(principal, action, resource);\n"
            f"forbid(principal, action, resource) when {{ temporal {{ {body} }} }};")


def request(authorizer, k, principal):
    action = "Action::edit" if k % 5 == 4 else "Action::view"
    return authorizer.authorize_request(action, f'User::"u{principal}"', 'Doc::"d"', '{"n": 3}')


def timed(authorizer, k, principal_of, calls=21):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        request(authorizer, k, principal_of(k))
        times.append(time.perf_counter() - start)
        k += 1
    return statistics.median(times) * 1e6, k


def many_rows():
    principals = 10000
    print("many principals: shape              principals  events  ours us/call")
    for name, body in SHAPES.items():
        authorizer = q.NativeAuthorizer(source(body), SCHEMA)
        start = time.perf_counter()
        k = 0
        while k < 2 * principals:
            request(authorizer, k, k % principals)
            k += 1
        fill = time.perf_counter() - start
        # Principals already seen, in a scattered order.
        us, _ = timed(authorizer, k, lambda m: (m * 7919) % principals)
        print(f"                 {name:<20} {principals:<10}  {k:<6}  {us:12.1f}   (filling took {fill:.1f} s)",
              flush=True)


def fresh_rows(max_log):
    print("fresh principal:  shape                events  ours us/call  growth")
    for name, body in SHAPES.items():
        authorizer = q.NativeAuthorizer(source(body), SCHEMA)
        k = 0
        last = None  # (size, us per call)
        for size in FRESH_SIZES:
            if size > max_log:
                continue
            if last is not None and last[1] * (size - k) / 1e6 > FILL_LIMIT_S:
                print(f"                  {name:<20} {size:<6}  skipped: filling the log would take more than "
                      f"{last[1] * (size - k) / 1e6:.0f} s", flush=True)
                break
            while k < size:
                request(authorizer, k, k)
                k += 1
            us, k = timed(authorizer, k, lambda m: m)
            growth = "" if last is None else f"{math.log(us / last[1]) / math.log(size / last[0]):6.2f}"
            print(f"                  {name:<20} {size:<6}  {us:12.1f}  {growth}", flush=True)
            last = (size, us)


def replay_rows(max_log):
    print("replay (new principal per event): events  total s  us/event")
    text = source(SHAPES["count_within_literal"])
    for size in (1000, 10000):
        if size > max_log:
            continue
        lines = []
        for k in range(size):
            action = "edit" if k % 5 == 4 else "view"
            lines.append(f'@{k} scope(principal: User::"u{k}", resource: Doc::"d") Action::"{action}"::request('
                         f'callerPrincipal: User::"u{k}", callerResource: Doc::"d", input: {{n: 3}})')
        start = time.perf_counter()
        q.replay(text, SCHEMA, "\n".join(lines))
        total = time.perf_counter() - start
        print(f"                                  {size:<6}  {total:7.2f}  {total / size * 1e6:8.1f}", flush=True)
        if total > FILL_LIMIT_S / 10:
            break


def main():
    max_log = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rows = sys.argv[2:] or ["many", "fresh", "replay"]
    for text in SHAPES.values():
        assert q.validate_policy(source(text), SCHEMA)["passed"], text
    if "many" in rows:
        many_rows()
    if "fresh" in rows:
        fresh_rows(max_log)
    if "replay" in rows:
        replay_rows(max_log)


if __name__ == "__main__":
    main()
