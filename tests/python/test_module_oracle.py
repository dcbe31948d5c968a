"""validate_policy and authorize_request against the official Cedar engine.

The policy sets are tests/oracle/module/sets.jsonl; golden.jsonl holds the
engine's strict validation messages of their lowered form and its decisions
of their requests (tests/oracle/module.cjs writes and checks it).
"""

import json
import pathlib

import pytest

import _quorrel_native as q

MODULE = pathlib.Path(__file__).resolve().parents[1] / "oracle" / "module"


def read_lines(name):
    return [json.loads(line) for line in (MODULE / name).read_text(encoding="utf-8").splitlines() if line.strip()]


SETS = read_lines("sets.jsonl")
GOLDEN = {g["id"]: g for g in read_lines("golden.jsonl")}


def test_enough_sets():
    assert len(SETS) >= 20 and len(GOLDEN) == len(SETS)


@pytest.mark.parametrize("kase", SETS, ids=[s["id"] for s in SETS])
def test_validation_reports_the_engine_findings(kase):
    report = q.validate_policy(kase["policies"], kase["schema"], kase.get("event_schema"))
    want = GOLDEN[kase["id"]]["validation"]
    assert sorted(report["errors"]) == want["errors"]
    assert sorted(report["warnings"]) == want["warnings"]
    assert report["passed"] == (not want["errors"])


REQUESTS = [(s, i, texts) for s in SETS for i, texts in enumerate(s.get("requests", []))]


@pytest.mark.parametrize("kase, index, texts", REQUESTS, ids=[f"{s['id']}-{i}" for s, i, _ in REQUESTS])
def test_decisions_are_the_engine_decisions(kase, index, texts):
    want = GOLDEN[kase["id"]]["requests"][index]["decision"]
    answer = q.authorize_request(kase["policies"], kase["schema"], *texts, kase.get("event_schema"))
    assert answer == ("Allow" if want == "allow" else "Deny")
