#!/usr/bin/env python3
"""Checks that every include follows the declared dependencies of the build.

Reads the manifest the configuration writes (cmake/quorrel.cmake): each
target's kind, folder, files and dependencies. Then, for every source and
header file of a registered folder:

  * the file must belong to a target (a `.cc` nobody lists is dead code, or a
    forgotten entry of an explicit source list);
  * every include that reaches a file of the repository must name a file of
    the including target itself or of a target in its dependency closure,
    however it is spelled: quotes or angle brackets, from the repository
    root, relative to the including file (`../peg/x.h`), with `.` and `..`
    steps, as an absolute path, or as `#include_next`/`#import`;
  * an include whose operand is a macro is refused: it cannot be checked;
  * platform libraries depend on nothing in src/;
  * a `*_internal.h` (steps a folder's files share among themselves) is
    included only by files of its own folder, its tests among them; every
    C++ file of the repository is checked for this, not only registered ones.

A header belongs to the target that lists it, else (for `x_internal.h`) to
the owner of `x.h`, else to the target that lists
the `.cc` of the same name, else to the first library of its folder. Folders
are matched by longest prefix, so a registered subfolder (platform/cedar/schema)
is its own folder. Exits with status 1 and one line per violation.

usage: check_layering.py <repository root> <manifest>
       check_layering.py --self-test
"""
import os
import re
import sys
from collections import defaultdict

DIRECTIVE = re.compile(r'\s*(?:include|include_next|import)\b\s*(.*)', re.S)
SOURCE_SUFFIXES = ('.h', '.cc')
INTERNAL_SUFFIX = '_internal.h'
# Trees that hold C++ of ours; a folder outside them (build trees, npm
# packages) is never walked.
CODE_TREES = ('src', 'platform', 'binding', 'bench', 'fuzz', 'tests', 'examples', 'tools', 'docs')


def include_operands(text):
    """The operand of every include directive of a C++ file, in order.

    Directives are found the way the preprocessor finds them: after line
    splices are joined, at the start of a line outside comments, string
    literals and raw string literals; `%:` is `#`. Comments inside the
    directive are dropped."""
    text = text.replace('\\\n', '')
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if c == '\n':
            line_start = True
            i += 1
        elif c in ' \t\r\f\v':
            i += 1
        elif text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
        elif line_start and (c == '#' or text.startswith('%:', i)):
            j = text.find('\n', i)
            j = n if j < 0 else j
            line = text[i + (1 if c == '#' else 2):j]
            # A block comment may run past the end of the line.
            while '/*' in line and '*/' not in line[line.index('/*'):] and j < n:
                k = text.find('*/', j)
                k = n if k < 0 else k + 2
                e = text.find('\n', k)
                e = n if e < 0 else e
                line += text[j:e]
                j = e
            line = re.sub(r'/\*.*?\*/', ' ', line, flags=re.S)
            line = re.sub(r'//.*', '', line)
            m = DIRECTIVE.match(line)
            if m:
                out.append(m.group(1).strip())
            i = j
        elif c == 'R' and text.startswith('R"', i) and (
                i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            k = text.find('(', i + 2)
            k = n if k < 0 else k
            delim = ')' + text[i + 2:k] + '"'
            j = text.find(delim, k)
            i = n if j < 0 else j + len(delim)
            line_start = False
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator: 1'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            line_start = False
        else:
            i += 1
            line_start = False
    return out


def resolve_include(root, includer, operand):
    """The repository file an include reaches, as a path from the root.

    Returns (path, spelling): path is None for a file outside the repository
    (the standard library, a dependency); spelling is None for an operand that
    is a macro. The build's one include directory is the repository root; a
    quoted name is looked up beside the including file first. A name that
    reaches no file but starts with one of our trees is taken from the root,
    so a missing project header is still reported."""
    if len(operand) >= 2 and operand[0] == '"' and operand.find('"', 1) > 0:
        name, bases = operand[1:operand.find('"', 1)], [os.path.dirname(includer), '']
    elif len(operand) >= 2 and operand[0] == '<' and operand.find('>', 1) > 0:
        name, bases = operand[1:operand.find('>', 1)], ['']
    else:
        return None, None
    if os.path.isabs(name):
        rel = os.path.relpath(os.path.normpath(name), os.path.realpath(root))
        if not rel.startswith('..') and os.path.isfile(os.path.join(root, rel)):
            return rel, name
        rel = os.path.relpath(os.path.normpath(name), os.path.abspath(root))
        if not rel.startswith('..') and os.path.isfile(os.path.join(root, rel)):
            return rel, name
        return None, name
    for base in bases:
        rel = os.path.normpath(os.path.join(base, name))
        if rel == '..' or rel.startswith('../') or os.path.isabs(rel):
            continue
        if os.path.isfile(os.path.join(root, rel)):
            return rel, name
    rel = os.path.normpath(name)
    if rel.split('/', 1)[0] in CODE_TREES and '/' in rel:
        return rel, name
    return None, name


def project_includes(root, path, text):
    """(included path or None, spelling or None, operand) for each include of a file."""
    for operand in include_operands(text):
        included, spelling = resolve_include(root, path, operand)
        yield included, spelling, operand


def internal_include_errors(root):
    """Every include of an `*_internal.h` from outside the header's folder,
    and every include whose operand is a macro, in any C++ file of ours."""
    errors = []
    for tree in CODE_TREES:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, tree)):
            dirnames[:] = sorted(d for d in dirnames
                                 if not d.startswith('.') and d != 'node_modules')
            rel_dir = os.path.relpath(dirpath, root)
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(rel_dir, name)
                with open(os.path.join(root, path), encoding='utf-8') as f:
                    text = f.read()
                for included, spelling, operand in project_includes(root, path, text):
                    if spelling is None:
                        errors.append(f'{path}: includes `{operand}`, a computed name '
                                      'the layering check cannot follow')
                        continue
                    if included is None or not included.endswith(INTERNAL_SUFFIX):
                        continue
                    if os.path.dirname(included) != rel_dir:
                        errors.append(f'{path}: includes "{included}", which is internal to '
                                      f'{os.path.dirname(included)}')
    return errors


def read_manifest(path):
    kinds, folders, files, deps = {}, {}, defaultdict(list), defaultdict(list)
    order = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == 'target':
                _, name, kind, folder = parts
                kinds[name], folders[name] = kind, folder
                order.append(name)
            elif parts[0] == 'file':
                files[parts[1]].append(parts[2])
            elif parts[0] == 'dep':
                deps[parts[1]].append(parts[2])
    return order, kinds, folders, files, deps


def main(root, manifest):
    order, kinds, folders, files, deps = read_manifest(manifest)
    # Only our own targets matter; fmt::fmt, ICU and the like are leaves.
    deps = {t: [d for d in deps[t] if d in kinds] for t in order}

    closure = {}

    def close(t, seen=()):
        if t in closure:
            return closure[t]
        if t in seen:
            raise SystemExit(f'dependency cycle through {t}')
        out = {t}
        for d in deps[t]:
            out |= close(d, seen + (t,))
        closure[t] = out
        return out

    for t in order:
        close(t)

    errors = []
    for t in order:
        if folders[t].startswith('platform/'):
            for d in sorted(closure[t]):
                if folders[d].startswith('src/'):
                    errors.append(f'{t} ({folders[t]}) depends on {d} ({folders[d]}): '
                                  'platform libraries depend on nothing in src/')

    owners = defaultdict(set)
    for t in order:
        for f in files[t]:
            owners[f].add(t)
    registered = sorted({folders[t] for t in order}, key=len, reverse=True)
    first_library = {}
    for t in order:
        if kinds[t] == 'library':
            first_library.setdefault(folders[t], t)

    def folder_of(path):
        for folder in registered:
            if path.startswith(folder + '/'):
                return folder
        return None

    def owners_of(path):
        if path in owners:
            return owners[path]
        if path.endswith(INTERNAL_SUFFIX):
            # The steps behind a header belong to the header's target.
            return owners_of(path[:-len(INTERNAL_SUFFIX)] + '.h')
        stem, ext = os.path.splitext(path)
        if ext == '.h' and stem + '.cc' in owners:
            return {t for t in owners[stem + '.cc'] if kinds[t] == 'library'} or owners[stem + '.cc']
        folder = folder_of(path)
        if ext == '.h' and folder in first_library:
            return {first_library[folder]}
        return set()

    for folder in registered:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            rel_dir = os.path.relpath(dirpath, root)
            if folder_of(rel_dir + '/x') != folder:
                dirnames[:] = []  # a registered subfolder is checked on its own
                continue
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(rel_dir, name)
                mine = owners_of(path)
                if not mine:
                    errors.append(f'{path}: not in the source list of any target of {folder}')
                    continue
                allowed = set().union(*(closure[t] for t in mine))
                with open(os.path.join(root, path), encoding='utf-8') as f:
                    text = f.read()
                for included, _, _ in project_includes(root, path, text):
                    if included is None:
                        continue  # the standard library, a dependency, a macro
                    theirs = owners_of(included)
                    if not theirs:
                        where = folder_of(included)
                        errors.append(f'{path}: includes "{included}", which no target of '
                                      f'{where or "a registered folder"} owns')
                        continue
                    if not theirs & allowed:
                        errors.append(f'{path}: includes "{included}" of {", ".join(sorted(theirs))}, '
                                      f'which {", ".join(sorted(mine))} does not depend on')

    errors += internal_include_errors(root)
    for e in errors:
        print(e)
    return 1 if errors else 0


# `--self-test`: the check on a small tree, one include at a time, so that a
# spelling the reader does not recognise cannot pass the real tree unseen.
SELF_TEST_MANIFEST = """target low library platform/low
file low platform/low/low.cc
target high library src/high
file high src/high/high.cc
dep high low
"""
SELF_TEST_FILES = {
    'platform/low/low.h': '#pragma once\n',
    'platform/low/low.cc': '#include "platform/low/low.h"\n',
    'platform/low/low_internal.h': '#pragma once\n',
    'src/high/high.h': '#pragma once\n',
    'src/high/high.cc': '#include "src/high/high.h"\n',
}
# (file, text appended to it, the violation expected, or None when it passes).
SELF_TEST_CASES = [
    ('src/high/high.cc', '#include "platform/low/low.h"\n', None),
    ('src/high/high.cc', '#include <platform/low/low.h>\n', None),
    ('src/high/high.cc', '#include <vector>\n#include "fmt/format.h"\n', None),
    ('platform/low/low.cc', '#include "low_internal.h"\n', None),
    ('platform/low/low.cc', '#include "src/high/high.h"\n', 'low does not depend on'),
    ('platform/low/low.cc', '#include <src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#include "../../src/high/high.h"\n', 'low does not depend on'),
    ('platform/low/low.cc', '#include <./src/../src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#include "{root}/src/high/high.h"\n', 'low does not depend on'),
    ('platform/low/low.cc', '  #  include_next <src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#import "src/high/high.h"\n', 'low does not depend on'),
    ('platform/low/low.cc', '%:include <src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#include /* why */ <src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#inc\\\nlude <src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '/* a\n */ #include <src/high/high.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#include <src/high/gone.h>\n', 'low does not depend on'),
    ('platform/low/low.cc', '#define H <src/high/high.h>\n#include H\n', 'computed name'),
    ('platform/low/low.cc', '// #include <src/high/high.h>\n', None),
    ('platform/low/low.cc', '/*\n#include <src/high/high.h>\n*/\n', None),
    ('platform/low/low.cc', 'auto s = R"(\n#include <src/high/high.h>\n)";\n', None),
    ('platform/low/low.cc', 'auto s = "x";\n#include <src/high/high.h>\n', 'low does not depend on'),
    ('src/high/high.cc', '#include "../../platform/low/low_internal.h"\n', 'internal to platform/low'),
    ('src/high/high.cc', '#include <platform/low/low_internal.h>\n', 'internal to platform/low'),
]


def self_test():
    import io
    import contextlib
    import tempfile
    failures = []
    for path, extra, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for name, text in SELF_TEST_FILES.items():
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), 'w') as f:
                    f.write(text + (extra.replace('{root}', root) if name == path else ''))
            manifest = os.path.join(root, 'manifest.txt')
            with open(manifest, 'w') as f:
                f.write(SELF_TEST_MANIFEST)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = main(root, manifest)
        got = out.getvalue().strip()
        if expected is None and (status != 0 or got):
            failures.append(f'{path} + {extra!r}: expected no violation, got {got!r}')
        elif expected is not None and (status != 1 or expected not in got):
            failures.append(f'{path} + {extra!r}: expected {expected!r}, got {got!r}')
    for failure in failures:
        print(f'self-test: {failure}')
    return 1 if failures else 0


if __name__ == '__main__':
    if len(sys.argv) == 2 and sys.argv[1] == '--self-test':
        sys.exit(self_test())
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
