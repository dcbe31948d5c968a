#!/usr/bin/env python3
"""Regenerates the seed corpora fuzz/corpus/NAME/ from the tests.

Seeds are the inputs the tests already use: string literals of the readers'
unit tests, the oracle corpora's policies (EST) and schemas, and the default
event schema. Run from anywhere; it rewrites the seed folders.
"""
import hashlib
import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus"
MAX_SEEDS = 200
MAX_BYTES = 4096

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'"}


def cxx_strings(path):
    """The string literals of a C++ file (raw and ordinary), adjacent ones joined."""
    text = path.read_text(encoding="utf-8", errors="replace")
    out = []
    pattern = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"((?:\s*"(?:[^"\\\n]|\\.)*")*)', re.S)
    for m in pattern.finditer(text):
        if m.group(2) is not None:
            out.append(m.group(2))
            continue
        body = m.group(3) + "".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(4) or ""))
        out.append(re.sub(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|.)", _unescape, body))
    return [s for s in out if len(s) >= 3]


def _unescape(m):
    e = m.group(1)
    if len(e) == 1:
        return _ESCAPES.get(e, e)
    if e[0] == "x":
        return chr(int(e[1:], 16))
    if e[0] == "u":
        return chr(int(e[1:], 16))
    return _ESCAPES.get(e, e)


def jsonl(path):
    for line in path.read_text(encoding="utf-8").split("\n"):
        if line.strip():
            yield json.loads(line)


def walk(value, key):
    """Every value stored under `key` anywhere in a JSON document."""
    if isinstance(value, dict):
        for k, v in value.items():
            if k == key:
                yield v
            yield from walk(v, key)
    elif isinstance(value, list):
        for v in value:
            yield from walk(v, key)


def write(name, seeds, recipes=()):
    """The seeds (at most MAX_SEEDS) and any large-input recipes besides."""
    folder = OUT / name
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    def encoded(s):
        return s if isinstance(s, bytes) else s.encode("utf-8", errors="surrogatepass")

    unique = list(dict.fromkeys(encoded(s) for s in seeds if s and len(encoded(s)) <= MAX_BYTES))[:MAX_SEEDS]
    unique += [encoded(r) for r in recipes]
    for data in unique:
        (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
    print(f"{name}: {len(unique)} seeds")


# Counts of the large-input mode's size classes (fuzz/large_text.h, count_of)
# that a seed can name with one ASCII byte: the byte itself below 64, then the
# values around the limits.
_NEAR = [254, 255, 256, 257, 258, 998, 999, 1000, 1001, 1002, 1023, 1024, 2048, 4095, 4096, 4097]


def count_byte(n):
    return chr(n) if n < 64 else chr(64 + _NEAR.index(n))


def recipe(start, *steps):
    """A large-input mode seed: a 0 byte, the start piece, then (op, piece, count) steps;
    op 0 chains, 1 nests, 2 lists, 3 repeats (fuzz/large_text.h)."""
    return "\0" + chr(48 + start) + "".join(chr(48 + op) + chr(48 + piece) + count_byte(n) for op, piece, n in steps)


def recipes(chains, nests, lists):
    """Seeds for every piece of a harness: each chain at its longest, then repeated
    into a megabyte; each nesting just under and just over both limits; each list long."""
    out = []
    for k in range(chains):
        out.append(recipe(0, (0, k, 4097), (3, 0, 63)))
    for k in range(nests):
        out += [recipe(0, (1, k, n)) for n in (256, 257, 1000, 1001)]
    for k in range(lists):
        out.append(recipe(0, (2, k, 4097), (3, 0, 63)))
    return out


def has_path_recipes():
    """Seeds of the policy harness's start `context has a` with its chain `.a`
    appended: a `has` path at the limit of 32 names (also as 64 policies), one
    past it, and one of 4,098 names. A piece is its byte modulo the number of
    pieces (15 starts, 18 chains)."""
    start, chain = chr(14 + 4 * 15), chr(8 + 3 * 18)
    path = lambda n: "\0" + start + "0" + chain + count_byte(n)
    return [path(31), path(32), path(4097), path(31) + "30" + count_byte(63)]


def strings_of(*globs, keep=lambda s: True):
    out = []
    for g in globs:
        for path in sorted(ROOT.glob(g)):
            out += [s for s in cxx_strings(path) if keep(s)]
    return out


def not_message(s):
    return not re.match(r"^(unexpected|expected|error|line \d|input is|the |a |an |`)", s)


def schema_recipes():
    """Seeds of the schema harnesses' large-input mode (fuzz/schema_recipes.h):
    marker 0x01, shape, size (two bytes), flags, free text."""
    # Small sizes keep the seed run (and so CI's short fuzz run) short;
    # mutating the size bytes reaches the large ones.
    out = [bytes([1, shape, 0, 200, 0]) for shape in range(8)]
    out += [bytes([1, shape, 0, 3, flags]) for shape in (0, 1, 4, 6) for flags in (1, 2, 4, 8)]
    out.append(bytes([1, 0, 0, 9, 0]) + b"entity X in [E];")
    out.append(bytes([1, 1, 0, 9, 2]) + b"type E = X;")
    return out


def main():
    corpus = ROOT / "tests" / "oracle" / "corpus"
    schema_cases = ROOT / "tests" / "oracle" / "schema" / "cases"

    write("temporal", strings_of("src/extension/temporal/*_test.cc", "src/extension/temporal/dialect/*_test.cc",
                                 "src/event_schema/*_test.cc",
                                 "src/interpreter/eval_test.cc", keep=not_message), recipes(12, 13, 5))
    write("policy", strings_of("src/parser/*_test.cc", keep=not_message), recipes(18, 13, 5) + has_path_recipes())
    default_schema = re.search(r'R"([^(]*)\((.*?)\)\1"',
                               (ROOT / "src/event_schema/default_event_schema.cc").read_text(), re.S)
    event = [default_schema.group(2)] if default_schema else []
    write("event_schema", event + strings_of("src/event_schema/parse_test.cc", "src/event_schema/derive_test.cc",
                                             keep=lambda s: "event" in s or "type" in s))
    texts, jsons = [], []
    for f in sorted(schema_cases.glob("*.jsonl")):
        for case in jsonl(f):
            if isinstance(case.get("text"), str):
                texts.append(case["text"])
            if "json" in case:
                jsons.append(json.dumps(case["json"]))
    write("cedar_schema_text", texts + strings_of("platform/cedar/schema/parser_test.cc",
                                                  "platform/cedar/schema/printer_test.cc"), schema_recipes())
    write("cedar_schema_json", jsons + strings_of("platform/cedar/schema/json_test.cc",
                                                  keep=lambda s: s.lstrip().startswith("{")), schema_recipes())
    ests = []
    for f in sorted(corpus.glob("*.jsonl")):
        for case in jsonl(f):
            ests += [json.dumps(e) for e in walk(case, "est")]
    ests.sort(key=len)
    write("est", ests[::max(1, len(ests) // MAX_SEEDS)])
    write("trace", strings_of("src/interpreter/log_parse_test.cc", "src/interpreter/eval_test.cc",
                              keep=lambda s: s.lstrip().startswith("@") or "::" in s))
    uids = strings_of("platform/cedar/*_test.cc", keep=lambda s: '::"' in s and len(s) < 200)
    write("uid", uids)
    write("input_json", strings_of("src/authorize/*_test.cc", "src/authorize/runtime/*_test.cc",
                                     keep=lambda s: s.lstrip()[:1] in "{[\"0123456789tfn-"))
    write("provider_script", strings_of("platform/rhai/*_test.cc", keep=not_message))


if __name__ == "__main__":
    main()
