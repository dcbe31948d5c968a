#!/usr/bin/env python3
"""Checks that every include follows the declared dependencies of the build.

Reads the manifest the configuration writes (cmake/quorrel.cmake): each
target's kind, folder, files and dependencies. Then, for every source and
header file of a registered folder:

  * the file must belong to a target (a `.cc` nobody lists is dead code, or a
    forgotten entry of an explicit source list);
  * every `#include "dir/.../file.h"` must name a file of the including
    target itself or of a target in its dependency closure;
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
"""
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = ('.h', '.cc')
INTERNAL_SUFFIX = '_internal.h'
# Trees that hold C++ of ours; a folder outside them (build trees, npm
# packages) is never walked.
CODE_TREES = ('src', 'platform', 'binding', 'bench', 'fuzz', 'tests', 'examples', 'tools')


def internal_include_errors(root):
    """Every include of an `*_internal.h` from outside the header's folder.

    Includes are spelled from the repository root ("src/x/y_internal.h"); a
    bare name ("y_internal.h") is a file of the includer's own folder."""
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
                for included in INCLUDE.findall(text):
                    if not included.endswith(INTERNAL_SUFFIX) or '/' not in included:
                        continue
                    if os.path.dirname(os.path.normpath(included)) != rel_dir:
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
                for included in INCLUDE.findall(text):
                    if '/' not in included:
                        continue  # a file of the same folder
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


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
