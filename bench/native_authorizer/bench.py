"""NativeAuthorizer.authorize_request per call from Python, by policy count
and by the size of the event log the temporal conditions run over.

usage: bench.py [max_log]   (default 10000)
"""

import sys
import time

import _quorrel_native as q

SCHEMA = """
entity User;
entity Doc;
action read appliesTo { principal: User, resource: Doc };
"""


def policies(n):
    # One temporal rate limit, the rest plain permits on distinct principals.
    out = ['forbid(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 1000000 } };']
    out += [f'permit(principal == User::"u{i}", action == Action::"read", resource);' for i in range(n - 1)]
    return "\n".join(out)


def per_call(authorizer, calls):
    start = time.perf_counter()
    for _ in range(calls):
        authorizer.authorize_request("Action::read", 'User::"u0"', 'Doc::"d"', "{}")
    return (time.perf_counter() - start) / calls * 1e6


def main():
    max_log = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    for n in (1, 10, 100):
        for log in (100, 1000, 10000):
            if log > max_log:
                continue
            a = q.NativeAuthorizer(policies(n), SCHEMA)
            per_call(a, log)  # fill the log
            print(f"policies={n:<4} log={log:<6} {per_call(a, 20):10.1f} us/call")


if __name__ == "__main__":
    main()
