"""The examples of the reference in docs/ run against the module.

Every fenced block of a page whose info string names a kind below is an
example, run in page order with the page's current Cedar schema, event schema,
policy and trace:

  cedarschema   the Cedar schema of the examples that follow
  eventschema   the event schema of the examples that follow
  quorrel       a policy text; it must load, unless an `error` block follows,
                and pass `validate_policy` without findings, unless a
                `validation` block follows (before the next `quorrel`,
                `cedarschema` or `eventschema` block) and shows them
  cedar         exactly what `lower_to_cedar` prints for the current policy
  schema        exactly what `cedar_schema` prints for the current policy
  validation    the `validate_policy` report of the current policy, one line
                `passed: ...`, then one line `error: ...` or `warning: ...`
                per finding
  trace         a trace text
  replay        exactly what `replay` answers for the current policy and trace
  error         the `RuntimeError` text of the block just before it: a policy
                or event schema that does not load, a trace that does not read
  pycon         a Python session, run as a doctest (`q` is the module)
  library       the built-in macro library's definitions, word for word
  eventschema   (the first one of event-schemas.md) the built-in default
                event schema, word for word
  cpp           C++ code that docs/<page>_example_test.cc, a ctest, holds
                word for word between its lines `// BEGIN example` and
                `// END example`

Any other info string is refused, so that an example cannot silently go
untested; a block without an info string is prose (a grammar outline).
"""

import doctest
import pathlib
import re

import pytest

import _quorrel_native as q

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
LIBRARY_SOURCE = ROOT / "src" / "macros" / "default_macros.cc"
KINDS = {"cedarschema", "eventschema", "quorrel", "cedar", "schema", "validation", "trace", "replay", "error",
         "pycon", "library", "cpp"}
FENCE = re.compile(r"^```(\S*)\s*$")


def blocks(path):
    """The fenced blocks of a page: (line of the opening fence, info string, text)."""
    out = []
    lines = path.read_text().splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start, info = i + 1, m.group(1)
        i += 1
        body = []
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        assert i < len(lines), f"{path.name}:{start}: unclosed code fence"
        out.append((start, info, "\n".join(body) + "\n"))
        i += 1
    return out


PAGES = sorted(DOCS.glob("*.md"))


def page_id(path):
    return path.name


def report_lines(report):
    lines = [f"passed: {report['passed']}"]
    lines += [f"error: {e}" for e in report["errors"]]
    lines += [f"warning: {w}" for w in report["warnings"]]
    return "\n".join(lines)


def shows_validation(items, n):
    """Whether a `validation` block follows block n before the policy or a
    schema changes."""
    for _, info, _ in items[n + 1:]:
        if info == "validation":
            return True
        if info in ("quorrel", "cedarschema", "eventschema"):
            return False
    return False


def run_page(path):
    """Runs every example of a page; returns the list of failures."""
    failures = []
    state = {"cedarschema": "", "eventschema": None, "quorrel": "", "trace": ""}
    pending_error = None  # the error of the block just before, which an `error` block shows
    items = blocks(path)

    def fail(line, what):
        failures.append(f"{path.name}:{line}: {what}")

    def args():
        return state["quorrel"], state["cedarschema"]

    for n, (line, info, text) in enumerate(items):
        if not info:
            continue
        if info not in KINDS:
            fail(line, f"unknown example kind `{info}`")
            continue
        following = items[n + 1][1] if n + 1 < len(items) else None
        error, pending_error = pending_error, None
        try:
            if info == "cedarschema":
                state["cedarschema"] = text
                continue
            if info in ("quorrel", "eventschema", "trace"):
                state[info] = text
                try:
                    if info == "trace":
                        q.replay(*args(), text, state["eventschema"])
                    else:
                        q.lower_to_cedar(*args(), state["eventschema"])
                except RuntimeError as e:
                    if following != "error":
                        fail(line, f"does not load: {e}")
                    pending_error = str(e)
                    continue
                if following == "error":
                    fail(line, "loads, yet an error is shown after it")
                elif info == "quorrel" and not shows_validation(items, n):
                    # A policy the reference teaches must be one that
                    # validation accepts; a refused one shows its findings.
                    report = q.validate_policy(*args(), state["eventschema"])
                    if report["errors"] or report["warnings"]:
                        fail(line, "validate_policy has findings, and no `validation` block shows them:\n"
                             + report_lines(report))
                continue
            if info == "error":
                if error is None:
                    fail(line, "an error is shown after a block that does not fail")
                elif error.strip() != text.strip():
                    fail(line, f"error text differs:\n  shown: {text.strip()}\n  got:   {error.strip()}")
                continue
            if info == "cedar":
                got = q.lower_to_cedar(*args(), state["eventschema"])
            elif info == "schema":
                got = q.cedar_schema(*args(), state["eventschema"])
            elif info == "validation":
                got = report_lines(q.validate_policy(*args(), state["eventschema"]))
            elif info == "replay":
                got = q.replay(*args(), state["trace"], state["eventschema"])
            elif info == "pycon":
                test = doctest.DocTestParser().get_doctest(text, {"q": q}, f"{path.name}:{line}", str(path), line)
                out = []
                runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
                runner.run(test, out=out.append)
                if runner.failures:
                    fail(line, "".join(out))
                continue
            elif info == "library":
                continue  # checked by test_the_library_is_shown_word_for_word
            else:  # cpp
                source = DOCS / f"{path.stem}_example_test.cc"
                code = source.read_text() if source.exists() else ""
                begin, end = "// BEGIN example\n", "\n// END example"
                if begin not in code or end not in code:
                    fail(line, f"no {source.name} with the example between its markers")
                    continue
                got = code[code.index(begin) + len(begin):code.index(end)]
        except RuntimeError as e:
            fail(line, f"raised {e}")
            continue
        if got.strip() != text.strip():
            fail(line, f"output differs:\n--- shown\n{text.strip()}\n--- got\n{got.strip()}")
    return failures


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_examples(page):
    failures = run_page(page)
    assert not failures, "\n".join(failures)


def library_definitions():
    """The built-in library as compiled in: its text without the opening comment block."""
    source = LIBRARY_SOURCE.read_text()
    text = source[source.index('R"(') + 3:source.index(')";')]
    return text[text.index("\n\n") + 2:]


def test_every_built_in_macro_is_documented():
    page = (DOCS / "macros.md").read_text()
    names = re.findall(r"^def temporal (\w+)\(", library_definitions(), re.M)
    assert names, "the built-in library defines no macro"
    missing = [name for name in names if not re.search(rf"^### `{name}`", page, re.M)]
    assert not missing, f"built-in macros without a section in docs/macros.md: {missing}"
    # Each is also used by at least one policy example of that page.
    examples = [text for _, info, text in blocks(DOCS / "macros.md") if info == "quorrel"]
    unused = [name for name in names if not any(f"{name}(" in text for text in examples)]
    assert not unused, f"built-in macros no example of docs/macros.md calls: {unused}"


def test_the_library_is_shown_word_for_word():
    shown = [text for _, info, text in blocks(DOCS / "macros.md") if info == "library"]
    assert len(shown) == 1
    assert shown[0].strip() == library_definitions().strip()


def test_the_default_event_schema_is_shown_word_for_word():
    source = (ROOT / "src" / "event_schema" / "default_event_schema.cc").read_text()
    built_in = source[source.index('R"schema(') + len('R"schema('):source.index(')schema"')]
    shown = [text for _, info, text in blocks(DOCS / "event-schemas.md") if info == "eventschema"]
    assert shown and shown[0] == built_in


def test_the_readme_links_the_reference():
    first_screen = (ROOT / "README.md").read_text().splitlines()[:25]
    assert any("docs/README.md" in line for line in first_screen)


def test_blocks_are_read_as_written(tmp_path):
    # The reader of the pages itself: a fence with an info string opens an
    # example, a bare fence closes it, a fence inside a block is content only
    # when indented.
    sample = tmp_path / "sample.md"
    sample.write_text("text\n```quorrel\na\n  ```\nb\n```\n\n```\nprose\n```\n")
    assert blocks(sample) == [(2, "quorrel", "a\n  ```\nb\n"), (8, "", "prose\n")]


def test_a_refused_policy_must_show_its_findings(tmp_path):
    # A policy that validation refuses fails the page unless a `validation`
    # block shows the findings before the policy or a schema changes.
    schema = "```cedarschema\nentity User;\nentity Doc;\naction read appliesTo { principal: User, resource: Doc };\n```\n"
    refused = ("```quorrel\npermit(principal, action, resource)\n"
               "  when { temporal { formerly within 1h Action::\"read\"::started{} } };\n```\n")
    report = ("```validation\npassed: False\nerror: predicate `Action::\"read\"::started` does not name a declared "
              "event (no event kind `started` derived for action `read`)\n```\n")
    accepted = "```quorrel\npermit(principal, action, resource);\n```\n"
    page = tmp_path / "sample.md"
    for text, failing in [(schema + refused, True), (schema + refused + report, False),
                          (schema + refused + accepted, True), (schema + accepted, False)]:
        page.write_text(text)
        failures = run_page(page)
        assert bool(failures) == failing, text
        assert all("no `validation` block shows them" in f for f in failures)


def test_every_common_mistake_has_an_example():
    # Each row of the table of docs/mistakes.md quotes (part of) a message
    # that an example of the page shows, in the order of the table, so that
    # the table cannot drift from what the module says: an `error` block, a
    # `validation` block, or a `pycon` session (for a message a page cannot
    # show as written, such as one holding a NUL byte), all before the
    # section of slips without a message.
    page = DOCS / "mistakes.md"
    text = page.read_text()
    table_part = text.index("\n## Silent slips\n")
    first_line = text[:table_part].count("\n") + 1
    shown = [body for line, info, body in blocks(page)
             if info in ("error", "validation", "pycon") and line < first_line]
    rows = [m.strip() for m in re.findall(r"^\| ``(.+?)`` \|", page.read_text(), re.M)]
    assert len(rows) == len(shown)
    misplaced = [(row, text) for row, text in zip(rows, shown) if row not in text]
    assert not misplaced, misplaced
