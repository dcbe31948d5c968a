#!/usr/bin/env python3
"""Prints the level of every library of the build, from the build's manifest.

Reads the manifest the configuration writes for the layering check
(<build>/layering_manifest.txt, see cmake/quorrel.cmake): each target's kind,
folder and dependencies. A library (or the Python module) that depends on
none of our targets is at level 0; any other is one level above the highest
of its dependencies. Tests are left out: each sits above what it tests.

The table is a Markdown table, one row per target, ordered by level and then
in the order the build declares the targets (bottom-up along the road a
request travels). A target's dependencies are our targets it names itself
(fmt, ICU and the like are left out), highest level first, so the first one
sets the target's level; among equals, in the order the target names them.

The README's Layout section holds the table between two marker lines:
`--write` replaces what lies between them, `--check` fails (status 1) when it
differs, so a stale picture fails the test run.

usage: level_table.py <manifest>                    print the table
       level_table.py <manifest> --write <README.md>
       level_table.py <manifest> --check <README.md>
       level_table.py --self-test
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import read_manifest  # noqa: E402  (the one reader of the manifest)

BEGIN = '<!-- level table: written by tools/level_table.py from the build manifest; do not edit -->'
END = '<!-- end of level table -->'
SHOWN_KINDS = ('library', 'module')


def levels(order, kinds, deps):
    """The level of every target; deps are already restricted to our targets.
    Iterative, and refuses a cycle."""
    level = {}
    for root in order:
        if root in level:
            continue
        stack = [(root, iter(deps[root]))]
        on_path = {root}
        while stack:
            t, it = stack[-1]
            d = next(it, None)
            if d is None:
                level[t] = 1 + max((level[x] for x in deps[t]), default=-1)
                on_path.discard(t)
                stack.pop()
            elif d in on_path:
                raise ValueError(f'dependency cycle through `{d}`')
            elif d not in level:
                on_path.add(d)
                stack.append((d, iter(deps[d])))
    return level


def table(manifest):
    order, kinds, folders, _, deps = read_manifest(manifest)
    deps = {t: [d for d in deps[t] if d in kinds] for t in order}
    level = levels(order, kinds, deps)
    shown = [t for t in order if kinds[t] in SHOWN_KINDS]
    position = {t: i for i, t in enumerate(order)}
    shown.sort(key=lambda t: (level[t], position[t]))
    rows = ['| level | folder | target | depends on |', '| ---: | --- | --- | --- |']
    for t in shown:
        ranked = sorted(deps[t], key=lambda d: -level[d])  # stable: declared order among equals
        named = ', '.join(f'`{d}`' for d in ranked)
        rows.append(f'| {level[t]} | `{folders[t]}/` | `{t}` | {named} |')
    return '\n'.join(rows) + '\n'


def splice(readme_text, body):
    """The README text with `body` between the markers, or an error text."""
    begin = readme_text.find(BEGIN + '\n')
    end = readme_text.find('\n' + END)
    if begin < 0 or end < 0 or end < begin:
        return None, 'the README has no level table markers (the two lines `--write` fills between)'
    start = begin + len(BEGIN) + 1
    return readme_text[:start] + body + readme_text[end + 1:], None


def main(argv):
    if len(argv) not in (1, 3) or (len(argv) == 3 and argv[1] not in ('--write', '--check')):
        sys.exit(__doc__)
    try:
        body = table(argv[0])
    except ValueError as e:
        print(f'{argv[0]}: {e}')
        return 1
    if len(argv) == 1:
        sys.stdout.write(body)
        return 0
    manifest, mode, readme = argv
    with open(readme, encoding='utf-8') as f:
        text = f.read()
    new, error = splice(text, body)
    if error:
        print(f'{readme}: {error}')
        return 1
    if mode == '--write':
        if new != text:
            with open(readme, 'w', encoding='utf-8') as f:
                f.write(new)
        return 0
    if new != text:
        print(f'{readme}: the level table is stale; rewrite it with '
              f'`tools/level_table.py {manifest} --write {readme}`')
        return 1
    return 0


# `--self-test`: the table of a small manifest, then writing and checking it
# in a README.
SELF_TEST_MANIFEST = """target base library platform/base
file base platform/base/a.cc
dep base fmt::fmt
target base_test test platform/base
dep base_test base
target low library src/low
dep low base
target side library src/side
dep side base
target high library src/high
dep high base
dep high side
dep high low
dep high ICU::uc
target mod module binding
dep mod high
"""
SELF_TEST_TABLE = """| level | folder | target | depends on |
| ---: | --- | --- | --- |
| 0 | `platform/base/` | `base` |  |
| 1 | `src/low/` | `low` | `base` |
| 1 | `src/side/` | `side` | `base` |
| 2 | `src/high/` | `high` | `side`, `low`, `base` |
| 3 | `binding/` | `mod` | `high` |
"""


def self_test():
    import contextlib
    import io
    import tempfile
    failures = []

    def run(*args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = main(list(args))
        return status, out.getvalue()

    with tempfile.TemporaryDirectory() as root:
        manifest = os.path.join(root, 'manifest.txt')
        with open(manifest, 'w') as f:
            f.write(SELF_TEST_MANIFEST)
        status, got = run(manifest)
        if status != 0 or got != SELF_TEST_TABLE:
            failures.append(f'table: expected {SELF_TEST_TABLE!r}, got {got!r}')

        readme = os.path.join(root, 'README.md')
        before, after = '# x\n\n## Layout\n\ntext\n\n', '\nmore text\n'
        cases = [
            # (README between the markers, --check status before --write)
            ('', 1),
            ('| 0 | `platform/base/` | `base` |  |\n', 1),
            (SELF_TEST_TABLE.replace('`side`, `low`, `base`', '`base`, `side`, `low`'), 1),
            (SELF_TEST_TABLE, 0),
        ]
        for inside, expected in cases:
            with open(readme, 'w') as f:
                f.write(before + BEGIN + '\n' + inside + END + after)
            status, got = run(manifest, '--check', readme)
            if status != expected or (expected == 1 and 'stale' not in got):
                failures.append(f'--check on {inside!r}: expected status {expected}, got {status} {got!r}')
            status, _ = run(manifest, '--write', readme)
            with open(readme) as f:
                written = f.read()
            if status != 0 or written != before + BEGIN + '\n' + SELF_TEST_TABLE + END + after:
                failures.append(f'--write on {inside!r}: got {written!r}')
            if run(manifest, '--check', readme)[0] != 0:
                failures.append(f'--check after --write on {inside!r} fails')

        for text in (before + after, before + END + '\n' + BEGIN + '\n' + after):
            with open(readme, 'w') as f:
                f.write(text)
            for mode in ('--check', '--write'):
                status, got = run(manifest, mode, readme)
                if status != 1 or 'no level table markers' not in got:
                    failures.append(f'{mode} without markers in {text!r}: got {status} {got!r}')

        with open(manifest, 'w') as f:
            f.write(SELF_TEST_MANIFEST + 'dep base mod\n')
        status, got = run(manifest)
        if status != 1 or 'dependency cycle through' not in got:
            failures.append(f'a cycle: got {status} {got!r}')

    for failure in failures:
        print(f'self-test: {failure}')
    return 1 if failures else 0


if __name__ == '__main__':
    if len(sys.argv) == 2 and sys.argv[1] == '--self-test':
        sys.exit(self_test())
    sys.exit(main(sys.argv[1:]))
