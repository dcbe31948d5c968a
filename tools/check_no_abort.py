#!/usr/bin/env python3
"""Checks that no library code ends the process.

The library runs inside the Python interpreter's process: a broken invariant
is raised through QUORREL_ASSERT (platform/base/assert.h), which the module
turns into its panic exception, and every other failure is a value. A call
of std::abort, std::exit, std::quick_exit, std::_Exit or std::terminate (or
of the C functions of those names, `::abort()`) in src/, platform/ or
binding/ would take the whole interpreter down instead. Tests, benchmarks,
fuzz harnesses and tools may end their own processes. Only qualified calls
are found: an unqualified `abort(...)` is, in this code base, a member of the
same name (the PEG parser's and the script parser's).

The scan is textual, with comments and literals removed. Exits with status 1
and one line per call found.

usage: check_no_abort.py <repository root>
       check_no_abort.py --self-test
"""
import os
import re
import sys

FOLDERS = ('src', 'platform', 'binding')
SUFFIXES = ('.h', '.cc')
# A call of one of the names qualified by `std::` or the global `::`.
CALL = re.compile(r'(?<![\w.>:])(?:std\s*)?::\s*(abort|exit|quick_exit|_Exit|terminate)\s*\(')
STRIP = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def blank(match):
    return re.sub(r'[^\n]', ' ', match.group(0))


def calls(text):
    """(line, name) of every process-ending call in a C++ text."""
    code = STRIP.sub(blank, text)
    out = []
    for m in CALL.finditer(code):
        out.append((code.count('\n', 0, m.start()) + 1, m.group(1)))
    return out


def check(root):
    problems = []
    for folder in FOLDERS:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SUFFIXES) or name.endswith('_test.cc'):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8') as f:
                    for line, what in calls(f.read()):
                        problems.append(f'{os.path.relpath(path, root)}:{line}: `{what}` ends the process; '
                                        'raise a broken invariant with QUORREL_ASSERT instead')
    return problems


def self_test():
    cases = [
        ('std::abort();', ['abort']),
        ('  ::exit(1);', ['exit']),
        ('abort(); exit(1);', []),
        ('std::terminate ();', ['terminate']),
        ('std::quick_exit(0); std::_Exit(2);', ['quick_exit', '_Exit']),
        ('parser.abort(msg); p->terminate(x); this->abort("x");', []),
        ('void abort(std::string message) {', []),
        ('bool terminate(bool block_like) {', []),
        ('if (!terminate(block_like)) return;', []),
        ('peg::abort(x);', []),
        ('// std::abort();\n/* exit(1); */ "abort()"', []),
        ("x = 'a'; f(R\"(std::abort();)\");", []),
    ]
    failed = 0
    for text, want in cases:
        got = [name for _, name in calls(text)]
        if got != want:
            print(f'self-test: {text!r}: got {got}, want {want}')
            failed += 1
    return failed == 0


def main(argv):
    if argv[1:] == ['--self-test']:
        return 0 if self_test() else 1
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
