"""NativeAuthorizer.authorize_request per call when every policy of the set
holds, so that every one is a determining policy of the Allow, beside the
official Cedar engine deciding the same request on the lowered policies.

Sets of 1,000 and 10,000 permits of everything, each with one of two
conditions: `true` (decided from the policy's plan, without evaluating it)
and `context.input.n > -1` (evaluated). Ours is the median of 21 calls of the
method; the engine's time is statefulIsAuthorized (the policy set preparsed
once) with the context our authorizer gives it, measured by engine.cjs as in
bench.py. Goal: ours / statefulIsAuthorized at most 0.33 at both sizes, for
both conditions. Without node and the oracle installed (cd tests/oracle &&
npm ci) the engine's columns say n/a.

usage: holding.py [max_policies]   (default 10000)
"""

import json
import sys

import _quorrel_native as q

from bench import REQUEST, engine_times, per_call

SCHEMA = """
entity User;
entity Doc;
action read, write appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
"""

INPUT = {"n": 1}
CONDITIONS = ("true", "context.input.n > -1")


def main():
    max_policies = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    request = (*REQUEST[:3], json.dumps(INPUT))
    print("condition             policies  ours us/call  engine stateful us  ours/stateful")
    for condition in CONDITIONS:
        for n in (1000, 10000):
            if n > max_policies:
                continue
            source = "\n".join(["permit(principal, action, resource) when { %s };" % condition] * n)
            a = q.NativeAuthorizer(source, SCHEMA)
            decision = a.authorize_request(*request)
            assert decision == "Allow", decision
            ours = per_call(a, 21, request)
            engine = engine_times(source, SCHEMA, INPUT)
            if engine is None:
                print(f"{condition:<20}  {n:<8}  {ours:12.1f}  {'n/a':>18}  {'n/a':>13}", flush=True)
                continue
            assert engine["decision"].capitalize() == decision
            print(f"{condition:<20}  {n:<8}  {ours:12.1f}  {engine['stateful_us']:18.1f}"
                  f"  {ours / engine['stateful_us']:13.2f}", flush=True)


if __name__ == "__main__":
    main()
