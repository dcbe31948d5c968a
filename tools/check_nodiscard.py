#!/usr/bin/env python3
"""Checks that every function returning std::expected is declared [[nodiscard]].

A failure is a value; a caller that drops it has lost the failure, and the
compiler says nothing unless the declaration is [[nodiscard]]. So every
declaration whose return type is `std::expected<...>`, or an alias of it
(`using Result = std::expected<...>`, `typedef`, an alias of such an alias,
written plain or qualified: `cedar::Result`), carries the attribute, whether
the type leads the declaration, trails it (`auto f() -> Result`) or is
deduced (`auto f() { ... return parse(x); }`, where the returned value is an
expected: a constructed one, a local declared as one, or the result of a call
to a function declared to return one).

Exempt are the places where the attribute is already in force:

  * out-of-line member definitions (`std::expected<A, E> Class::f(...)`): the
    member's declaration in the class is checked;
  * definitions of a function declared [[nodiscard]] under the same name in
    the same file, in a header it includes or in a header of its folder.

An alias defined in a source file counts in that file; one defined in a header
counts in the header, in the files of its folder and in the files that
include it, directly or through other headers. The scan is textual (comments and literals removed), which is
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
USING = re.compile(r'\busing\s+(\w+)\s*=\s*(?:typename\s+)?((?:::)?\s*(?:\w+\s*::\s*)*\w+)\s*(<|;)')
TYPEDEF = re.compile(r'\btypedef\s+(?:typename\s+)?((?:::)?\s*(?:\w+\s*::\s*)*\w+)\s*(<[^;]*>)?\s*(\w+)\s*;')
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
QUALIFIER = r'(?:::\s*)?(?:\b\w+\s*::\s*)*'
DEDUCED = re.compile(r'(?<![\w:])(?:auto|decltype\s*\(\s*auto\s*\))\s+([A-Za-z_][\w:~]*)\s*\(')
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


def skip_brackets(text, i, open_c, close_c):
    """Given text[i] == open_c, returns the offset just past its match, or -1."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j + 1
    return -1


def last_name(qualified):
    return re.sub(r'\s+', '', qualified).split('::')[-1]


def alias_definitions(text):
    """(alias, aliased type) for each `using` and `typedef` of a stripped text."""
    for m in USING.finditer(text):
        yield m.group(1), re.sub(r'\s+', '', m.group(2)).lstrip(':')
    for m in TYPEDEF.finditer(text):
        yield m.group(3), re.sub(r'\s+', '', m.group(1)).lstrip(':')


def type_pattern(aliases):
    kinds = [r'(?:::\s*)?\bstd\s*::\s*expected\s*<']
    kinds += [QUALIFIER + r'\b' + re.escape(a) + r'\b(?!\s*=)' for a in sorted(aliases)]
    return re.compile('|'.join(kinds))


def returns_expected(body, pattern, functions):
    """Whether a function body returns an expected: one it constructs, a local
    declared as one, or the result of a call to a function returning one."""
    locals_ = set()
    for m in pattern.finditer(body):
        end = m.end()
        if body[end - 1] == '<':
            end = skip_angles(body, end - 1)
        elif end < len(body) and body[end:].lstrip().startswith('<'):
            end = skip_angles(body, body.index('<', end))
        if end < 0:
            continue
        local = re.match(r'\s*&{0,2}\s*(\w+)\s*[=;({]', body[end:])
        if local:
            locals_.add(local.group(1))
    for m in re.finditer(r'\breturn\b([^;]*);', body):
        expr = m.group(1).strip()
        if pattern.match(expr):
            return True
        moved = re.fullmatch(r'(?:std\s*::\s*move\s*\(\s*)?(\w+)\s*\)?', expr)
        if moved and moved.group(1) in locals_:
            return True
        call = re.match(r'(?:::\s*)?(?:\w+\s*(?:\.|->|::)\s*)*(\w+)\s*(?:<[^;()]*>)?\s*\(', expr)
        if call and call.group(1) in functions:
            return True
    return False


def auto_declarations(text, pattern, functions):
    """Yields (offset, name, how) for each `auto f(...)` whose type is an
    expected: trailing (`-> std::expected<...>`) or deduced from its body."""
    for m in DEDUCED.finditer(text):
        name = m.group(1)
        if name in NOT_NAMES:
            continue
        close = skip_brackets(text, m.end() - 1, '(', ')')
        if close < 0:
            continue
        stop = re.compile(r'[{;]|=(?!=)').search(text, close)
        if not stop:
            continue
        tail = text[close:stop.start()]
        if '->' in tail:
            if pattern.match(tail[tail.index('->') + 2:].lstrip()):
                yield m.start(), name, 'trailing'
        elif stop.group(0) == '{':
            end = skip_brackets(text, stop.start(), '{', '}')
            if end > 0 and returns_expected(text[stop.start():end], pattern, functions):
                yield m.start(), name, 'deduced'


def main(root):
    files, raw = {}, {}
    for folder in FOLDERS:
        for dirpath, _, filenames in os.walk(os.path.join(root, folder)):
            if 'node_modules' in dirpath:
                continue
            for name in filenames:
                if name.endswith(SUFFIXES):
                    path = os.path.relpath(os.path.join(dirpath, name), root)
                    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
                        raw[path] = f.read()
                    files[path] = strip(raw[path])

    # The headers each file includes, through other headers too. Include
    # names are spelled from the repository root or from the including file.
    direct = {}
    for path, text in raw.items():
        out = set()
        for name in INCLUDE.findall(text):
            for candidate in (os.path.normpath(name),
                              os.path.normpath(os.path.join(os.path.dirname(path), name))):
                if candidate in files:
                    out.add(candidate)
                    break
        direct[path] = out
    included = {}
    for path in files:
        seen, todo = set(), list(direct[path])
        while todo:
            h = todo.pop()
            if h not in seen:
                seen.add(h)
                todo.extend(direct[h])
        included[path] = seen

    # Alias names, an alias of an alias among them, to a fixed point.
    definitions = {path: list(alias_definitions(text)) for path, text in files.items()}
    alias_names = set()

    def aliases_expected(target):
        return target == 'std::expected' or last_name(target) in alias_names

    while True:
        more = {a for defs in definitions.values() for a, target in defs
                if aliases_expected(target)} - alias_names
        if not more:
            break
        alias_names |= more
    defined = {path: {a for a, target in defs if aliases_expected(target)}
               for path, defs in definitions.items()}

    def visible(path):
        """The files whose declarations a file sees: itself, what it includes
        and the headers of its folder."""
        folder = os.path.dirname(path)
        return {path} | included[path] | {
            h for h in files if h.endswith('.h') and os.path.dirname(h) == folder}

    # A file's own alias of something else hides an alias of the same name it
    # sees elsewhere (`using Result = std::optional<...>` in a class).
    patterns = {}
    for path in files:
        hidden = {a for a, _ in definitions[path]} - defined[path]
        patterns[path] = type_pattern(set().union(*(defined[f] for f in visible(path))) - hidden)

    found = []  # (path, line, name, decorated)

    def record(path, start, name):
        text = files[path]
        head = statement_head(text, start)
        decorated = '[[nodiscard' in head.replace(' ', '')
        found.append((path, text.count('\n', 0, start) + 1, name, decorated))

    for path, text in sorted(files.items()):
        for start, name in declarations(text, patterns[path]):
            record(path, start, name)
    # Deduced returns may return what another deduced function returns.
    recorded = set()
    while True:
        functions = {last_name(name) for _, _, name, _ in found}
        before = len(found)
        for path, text in sorted(files.items()):
            for start, name, _ in auto_declarations(text, patterns[path], functions):
                if (path, start) not in recorded:
                    recorded.add((path, start))
                    record(path, start, name)
        if len(found) == before:
            break

    decorated_in = defaultdict(set)  # file -> names it declares [[nodiscard]]
    for path, _, name, decorated in found:
        if decorated:
            decorated_in[path].add(name)

    def seen_decorated(path, name):
        return any(name in decorated_in[h] for h in visible(path))

    errors = []
    for path, line, name, decorated in sorted(set(found)):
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
    # Aliases of aliases, in another folder, reached through another header.
    'platform/b/b.h': """
namespace b {
template <typename T>
using Result = std::expected<T, std::string>;
using Plain = Result<int>;
typedef Plain Again;
[[nodiscard]] Result<int> parse(int x);
}
""",
    'platform/b/c.h': """
#include "platform/b/b.h"
""",
    'src/d/d.h': """
#include <platform/b/c.h>
b::Result<int> qualified();                              // reported
b::Plain plain_qualified();                              // reported
b::Again again();                                        // reported
::b::Plain rooted();                                     // reported
auto trailing(int x) -> b::Result<int>;                  // reported
auto trailing_std() const -> std::expected<int, int>;    // reported
[[nodiscard]] auto trailing_ok() -> b::Plain;
auto trailing_int() -> int { auto f = [](int x) -> b::Result<int> { return x; }; return 0; }
auto deduced_call(int x) { return b::parse(x); }         // reported
auto deduced_local() { b::Plain r = 1; return r; }      // reported
decltype(auto) deduced_built() { return std::expected<int, int>(1); }  // reported
auto deduced_of_deduced() { return deduced_call(1); }    // reported
[[nodiscard]] auto deduced_ok() { return b::parse(1); }
auto deduced_int() { int parse = 1; return parse + 1; }
""",
    'src/d/e.cc': """
#include "src/d/d.h"
struct Holder {
  using Result = std::optional<int>;
  Result not_expected();
};
auto local_of_other_type() { Holder::Result r; return r; }
""",
}
SELF_TEST_REPORTED = {
    ('src/a/a.h', 'bare'), ('src/a/a.h', 'aliased'), ('src/a/a.h', 'member'),
    ('src/a/a.h', 'templated'), ('src/a/a.cc', 'local'),
    ('src/d/d.h', 'qualified'), ('src/d/d.h', 'plain_qualified'), ('src/d/d.h', 'again'),
    ('src/d/d.h', 'rooted'), ('src/d/d.h', 'trailing'), ('src/d/d.h', 'trailing_std'),
    ('src/d/d.h', 'deduced_call'), ('src/d/d.h', 'deduced_local'), ('src/d/d.h', 'deduced_built'),
    ('src/d/d.h', 'deduced_of_deduced'),
}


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
