#!/usr/bin/env python3
"""Time and peak memory of long hierarchies, ours and the official engine's.

    python3 bench/cedar_schema/hierarchy_bench.py [--build DIR] [--sizes 1000,10000] [--no-engine]

Each row runs one process on one input and reports its wall time and its
peak resident memory (the process alone, read with wait4):

  schema types   a Cedar schema `entity G0 in [G1]; entity G1 in [G2]; ...`
                 of n types, its validator schema built, and one request
                 decided that asks whether G0 may be in Gn;
  alias chain    a schema `type T0 = T1; ...; type Tn = Long;` of n aliases
                 read and built the same way;
  entity data    n entities, each the parent of the one before, and a
                 request deciding `principal in` the last one (no schema).

Ours is `cedar_probe` of the build (tests/oracle/probe), fed one case of the
`authorize` op; the engine is tests/oracle/runner.cjs on the same case
(needs `cd tests/oracle && npm ci`). Both include reading the input, so
compare rows, not absolute figures: the engine's process starts node and
its WebAssembly module (about 50 MB before any input). Pass the build of
an older checkout with --build to get "before" figures.
"""

import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PERMIT_IN = {
    "effect": "permit",
    "principal": {"op": "All"},
    "action": {"op": "All"},
    "resource": {"op": "All"},
}


def policy_in(type_, id_):
    body = {"in": {"left": {"Var": "principal"}, "right": {"Value": {"__entity": {"type": type_, "id": id_}}}}}
    return [{"id": "p0", "est": dict(PERMIT_IN, conditions=[{"kind": "when", "body": body}])}]


def schema_types_case(n):
    lines = [f"entity G{i} in [G{i + 1}];" for i in range(n)]
    lines.append(f"entity G{n};")
    lines.append(f"action view appliesTo {{ principal: G0, resource: G{n} }};")
    return {
        "id": "types",
        "op": "authorize",
        "schema": "\n".join(lines),
        "policies": policy_in(f"G{n}", "top"),
        "principal": {"type": "G0", "id": "a"},
        "action": {"type": "Action", "id": "view"},
        "resource": {"type": f"G{n}", "id": "top"},
        "entities": [
            {"uid": {"type": "G0", "id": "a"}, "attrs": {}, "parents": [{"type": f"G{n}", "id": "top"}]},
        ],
    }


def alias_case(n):
    lines = [f"type T{i} = T{i + 1};" for i in range(n)]
    lines.append(f"type T{n} = Long;")
    lines.append("entity E { a: T0 };")
    lines.append("action view appliesTo { principal: E, resource: E };")
    return {
        "id": "aliases",
        "op": "authorize",
        "schema": "\n".join(lines),
        "policies": policy_in("E", "a"),
        "principal": {"type": "E", "id": "a"},
        "action": {"type": "Action", "id": "view"},
        "resource": {"type": "E", "id": "a"},
        "entities": [{"uid": {"type": "E", "id": "a"}, "attrs": {"a": 1}, "parents": []}],
    }


def entity_data_case(n):
    entities = [
        {"uid": {"type": "G", "id": f"e{i}"}, "attrs": {}, "parents": [{"type": "G", "id": f"e{i + 1}"}]}
        for i in range(n)
    ]
    entities.append({"uid": {"type": "G", "id": f"e{n}"}, "attrs": {}, "parents": []})
    return {
        "id": "entities",
        "op": "authorize",
        "policies": policy_in("G", f"e{n}"),
        "principal": {"type": "G", "id": "e0"},
        "action": {"type": "Action", "id": "view"},
        "resource": {"type": "G", "id": "e0"},
        "entities": entities,
    }


def run(command, case):
    line = (json.dumps(case) + "\n").encode()
    start = time.monotonic()
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    proc.stdin.write(line)
    proc.stdin.close()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    elapsed = time.monotonic() - start
    answer = json.loads(out.decode().strip() or "{}")
    return elapsed, usage.ru_maxrss / 1024.0, answer


def outcome(answer):
    if "decision" in answer:
        return answer["decision"]
    text = answer.get("message") or json.dumps(answer.get("errors", "?"))
    return "refused: " + text[:60].replace("|", "/")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--no-engine", action="store_true")
    args = parser.parse_args()
    probe = [os.path.join(args.build, "tests", "oracle", "cedar_probe")]
    runner = os.path.join(ROOT, "tests", "oracle", "runner.cjs")
    engine = ["node", runner]
    with_engine = not args.no_engine and os.path.isdir(os.path.join(ROOT, "tests", "oracle", "node_modules"))
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"ours: {probe[0]}")
    print("| row | n | ours s | ours peak MiB | decision |" + (" engine s | engine peak MiB | decision |" if with_engine else ""))
    print("|---|---|---|---|---|" + ("---|---|---|" if with_engine else ""))
    rows = [("startup (one entity)", entity_data_case, [0])]
    rows += [(name, make, sizes) for name, make in (("schema types", schema_types_case), ("alias chain", alias_case),
                                                     ("entity data", entity_data_case))]
    for name, make, ns in rows:
        for n in ns:
            case = make(n)
            t, m, a = run(probe, case)
            row = f"| {name} | {n} | {t:.3f} | {m:.0f} | {outcome(a)} |"
            if with_engine:
                t, m, a = run(engine, case)
                row += f" {t:.3f} | {m:.0f} | {outcome(a)} |"
            print(row, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
