#!/usr/bin/env python3
"""Checks that every function returning std::expected is declared [[nodiscard]].

A failure is a value; a caller that drops it has lost the failure, and the
compiler says nothing unless the declaration is [[nodiscard]]. So every
declaration whose return type is `std::expected<...>`, or an alias of it
(`using Result = std::expected<...>`), carries the attribute.

Exempt are the places where the attribute is already in force:

  * out-of-line member definitions (`std::expected<A, E> Class::f(...)`): the
    member's declaration in the class is checked;
  * definitions of a function declared [[nodiscard]] under the same name in
    the same file, in a header it includes or in a header of its folder.

An alias defined in a source file counts in that file; one defined in a header
counts in the header, in the files of its folder and in the files that
include it. The scan is textual (comments and literals removed), which is
enough for this code base's one-declaration-per-statement style. Exits with
status 1 and one line per undecorated declaration.

usage: check_nodiscard.py <repository root>
       check_nodiscard.py --self-test
"""
import os
import re
import sys
from collections import defaultdict

FOLDERS = ('src', 'platform', 'binding', 'tests', 'fuzz', 'bench')
SUFFIXES = ('.h', '.cc')
ALIAS = re.compile(r'\busing\s+(\w+)\s*=\s*std::expected\s*<')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAME = re.compile(r'\s*([A-Za-z_][\w:~]*)\s*\(')
NOT_NAMES = {'return', 'operator', 'co_return', 'throw', 'new', 'delete', 'sizeof', 'decltype'}


def strip(text):
    """Blanks comments, string and character literals, keeping offsets and lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            k = text.find('(', i + 2)
            delim = ')' + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c in '"\'':
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def skip_angles(text, i):
    """Given text[i] == '<', returns the offset just past the matching '>'."""
    depth = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '<':
            depth += 1
        elif c == '>':
            depth -= 1
            if depth == 0:
                return i + 1
        elif c in ';{}':
            return -1
        i += 1
    return -1


def declarations(text, type_pattern):
    """Yields (offset, name) for each `Type<...> name(` in the stripped text."""
    for m in type_pattern.finditer(text):
        start = m.start()
        before = text[:start].rstrip()
        if before.endswith(('->', '<', ',', '(', '::')):
            continue  # a trailing return type, a template argument, a parameter
        end = m.end()
        if end < len(text) and text[end] == '<':
            end = skip_angles(text, end)
            if end < 0:
                continue
        elif m.group(0).endswith('<'):
            end = skip_angles(text, end - 1)
            if end < 0:
                continue
        name = NAME.match(text, end)
        if not name or name.group(1) in NOT_NAMES:
            continue
        yield start, name.group(1)


def statement_head(text, start):
    """The text of the statement that begins before `start`."""
    i = max(text.rfind(c, 0, start) for c in ';{}')
    return text[i + 1:start]


def main(root):
    files = {}
    for folder in FOLDERS:
        for dirpath, _, filenames in os.walk(os.path.join(root, folder)):
            if 'node_modules' in dirpath:
                continue
            for name in filenames:
                if name.endswith(SUFFIXES):
                    path = os.path.relpath(os.path.join(dirpath, name), root)
                    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                        files[path] = strip(f.read())

    header_aliases = {}  # header -> alias names
    for path, text in files.items():
        names = set(ALIAS.findall(text))
        if names and path.endswith('.h'):
            header_aliases[path] = names

    def aliases_in(path, text):
        names = set(ALIAS.findall(text))
        included = set(INCLUDE.findall(text))
        for header, more in header_aliases.items():
            if header in included or os.path.dirname(header) == os.path.dirname(path):
                names |= more
        return names

    found = []  # (path, line, name, decorated, qualified)
    for path, text in sorted(files.items()):
        kinds = [r'\bstd::expected\s*<']
        kinds += [r'\b' + re.escape(a) + r'\b(?!\s*=)' for a in sorted(aliases_in(path, text))]
        pattern = re.compile('|'.join(kinds))
        for start, name in declarations(text, pattern):
            head = statement_head(text, start)
            decorated = '[[nodiscard' in head.replace(' ', '')
            line = text.count('\n', 0, start) + 1
            found.append((path, line, name, decorated))

    decorated_in = defaultdict(set)  # file -> names it declares [[nodiscard]]
    for path, _, name, decorated in found:
        if decorated:
            decorated_in[path].add(name)

    def seen_decorated(path, name):
        headers = set(INCLUDE.findall(files[path])) | {
            h for h in decorated_in if os.path.dirname(h) == os.path.dirname(path)}
        return name in decorated_in[path] or any(name in decorated_in[h] for h in headers if h.endswith('.h'))

    errors = []
    for path, line, name, decorated in found:
        if decorated or '::' in name:
            continue
        if path.endswith('.cc') and seen_decorated(path, name):
            continue
        errors.append(f'{path}:{line}: {name} returns std::expected but is not [[nodiscard]]')
    for e in errors:
        print(e)
    return 1 if errors else 0


# `--self-test`: the check on a small tree, so a regex that silently matches
# nothing cannot pass the real tree.
SELF_TEST_FILES = {
    'src/a/a.h': """
using Result = std::expected<int, std::string>;
[[nodiscard]] std::expected<int, std::string> declared(int x);
std::expected<void, std::string> bare(int x);            // reported
Result aliased();                                        // reported
class C {
 public:
  [[nodiscard]] static std::expected<C, std::string> make();
  std::expected<int, std::string> member() const;        // reported
};
template <typename T>
std::expected<T, std::string> templated(T t);           // reported
""",
    'src/a/a.cc': """
#include "src/a/a.h"
std::expected<int, std::string> declared(int x) { return x; }
std::expected<C, std::string> C::make() { return C{}; }
namespace {
std::expected<int, std::string> local() { return 1; }   // reported
[[nodiscard]] Result fine() { return 1; }
}
void use() {
  auto f = [](int x) -> std::expected<int, std::string> { return x; };
  std::expected<int, std::string> v = declared(1);
  const char* s = "std::expected<int, E> in_a_string(int);";
  // std::expected<int, E> in_a_comment(int);
}
""",
}
SELF_TEST_REPORTED = {('src/a/a.h', 'bare'), ('src/a/a.h', 'aliased'), ('src/a/a.h', 'member'),
                      ('src/a/a.h', 'templated'), ('src/a/a.cc', 'local')}


def self_test():
    import io
    import contextlib
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        for path, text in SELF_TEST_FILES.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), 'w') as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = main(root)
    reported = set()
    for line in out.getvalue().splitlines():
        path, _, rest = line.split(':', 2)
        reported.add((path, rest.split()[0]))
    if status != 1 or reported != SELF_TEST_REPORTED:
        print(f'self-test: expected {sorted(SELF_TEST_REPORTED)}, got {sorted(reported)} (status {status})')
        return 1
    return 0


if __name__ == '__main__':
    if len(sys.argv) == 2 and sys.argv[1] == '--self-test':
        sys.exit(self_test())
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
