// Reads off the oracle two character tables of the lints of Cedar's strict
// validation and writes them for our validator (lint_tables.cc):
//
// - the scalar values an identifier (an entity id, an attribute name, a
//   record key) may hold without the warning "... contains the character `c`
//   which is not a printable ASCII character and falls outside of the General
//   Security Profile for Identifiers";
// - the scalar values of no script (unassigned, private use, noncharacters):
//   any text holding one "contains mixed scripts".
//
// Every scalar value c is asked once per table, thousands per validation
// call: as the entity id "U<hex>_" + c in a set literal (the prefix is
// printable ASCII, so the warning, which names an identifier's first
// offending character, can only be about c), and as the string "<decimal>_"
// + c in a set of strings (digits and `_` belong to every script, so the
// string is of mixed scripts exactly when c has none). A BIDI control
// character gets the BIDI warning instead of either (that check comes
// first); no identifier profile allows those characters, and they belong to
// the Common script.
//
// ICU has both properties (uspoof's recommended and inclusion sets, the
// Unknown script), but in the Unicode version of the installed ICU, which
// need not be the pinned engine's: Debian's ICU 72 lacks characters Cedar
// 4.13 knows, such as the CJK extension I ideographs. The tables pin the
// engine's answer.
//
// Usage: node gen_lint_tables.cjs > ../../platform/cedar/validator/lint_tables.cc
//        node gen_lint_tables.cjs --check ../../platform/cedar/validator/lint_tables.cc
'use strict';
// Node's optimising compiler now and then aborts the process part way through
// many engine calls (see make_validate_corpus.cjs); run without it.
if (!process.execArgv.includes('--no-opt')) {
  const r = require('child_process').spawnSync(process.execPath, ['--no-opt', __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
const fs = require('fs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const SCHEMA = 'entity User { name: String }; entity Doc; action read appliesTo { principal: User, resource: Doc };';
const isBidi = (cp) => (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
const isSurrogate = (cp) => cp >= 0xd800 && cp <= 0xdfff;
const CHUNK = 4096;

function scalarValues() {
  const all = [];
  for (let cp = 0; cp <= 0x10ffff; cp++) if (!isSurrogate(cp)) all.push(cp);
  return all;
}

// The values c for which the condition built from `item(c)` warns with a
// message that `pattern` matches; `pattern`'s group 1 gives c back, in
// `radix`. Any warning matching neither `pattern` nor `expected` fails.
function warned(items, pattern, radix, expected) {
  const out = new Set();
  const all = scalarValues();
  for (let i = 0; i < all.length; i += CHUNK) {
    const policy = `permit(principal, action, resource) when { ${items(all.slice(i, i + CHUNK))} };`;
    const r = cedar.validate({ schema: SCHEMA, policies: { staticPolicies: { policy0: policy } }, validationSettings: { mode: 'strict' } });
    if (r.type !== 'success') throw new Error('validate failed: ' + JSON.stringify(r.errors).slice(0, 400));
    if (r.validationErrors.length) throw new Error('unexpected error: ' + r.validationErrors[0].error.message);
    for (const w of r.validationWarnings) {
      const m = pattern.exec(w.error.message);
      if (m) out.add(parseInt(m[1], radix));
      else if (!expected.test(w.error.message)) throw new Error('unexpected warning: ' + w.error.message);
    }
  }
  return out;
}

function refusedInIdentifiers() {
  const refused = warned(
    (cps) => `principal in [${cps.map((cp) => `User::"U${cp.toString(16)}_\\u{${cp.toString(16)}}"`).join(', ')}]`,
    /^for policy `policy0`, identifier `U([0-9a-f]+)_.*` contains the character `.*` which is not a printable ASCII character and falls outside of the General Security Profile for Identifiers$/su,
    16,
    /^for policy `policy0`, identifier `U[0-9a-f]+_.*` contains (BIDI control characters|mixed scripts)$/su);
  for (let cp = 0x202a; cp <= 0x2069; cp++) if (isBidi(cp)) refused.add(cp);
  return refused;
}

function withoutScript() {
  return warned(
    (cps) => `[${cps.map((cp) => `"${cp}_\\u{${cp.toString(16)}}"`).join(', ')}].contains(principal.name)`,
    /^for policy `policy0`, string `"(\d+)_.*"` contains mixed scripts$/su,
    10,
    /^for policy `policy0`, string `"\d+_.*"` contains BIDI control characters$/su);
}

// The members of `set` (or of its complement) as inclusive ranges.
function ranges(set, complement) {
  const out = [];
  for (let cp = 0; cp <= 0x10ffff; cp++) {
    if (isSurrogate(cp) || set.has(cp) === complement) continue;
    const last = out[out.length - 1];
    if (last && last[1] + 1 === cp) last[1] = cp; else out.push([cp, cp]);
  }
  return out;
}

function table(name, rs) {
  const hex = (n) => '0x' + n.toString(16);
  return `const detail::CodePointRange ${name}[] = {\n${rs.map(([a, b]) => `    {${hex(a)}, ${hex(b)}},`).join('\n')}\n};\n`;
}

function generate() {
  const allowed = ranges(refusedInIdentifiers(), true);
  for (let cp = 0x20; cp <= 0x7e; cp++) {
    if (!allowed.some(([a, b]) => a <= cp && cp <= b)) throw new Error('printable ASCII refused: ' + cp.toString(16));
  }
  const scriptless = ranges(withoutScript(), false);
  return `// Generated by tests/oracle/gen_lint_tables.cjs from the Cedar 4.13 oracle;
// do not edit. Regenerate with:
//   node tests/oracle/gen_lint_tables.cjs > platform/cedar/validator/lint_tables.cc
// clang-format off
#include "platform/cedar/validator/lint_tables.h"

namespace cedar::validation {

namespace {

// Scalar values an identifier may hold without a warning: printable ASCII
// and Unicode's General Security Profile for Identifiers.
${table('kIdentifierAllowed', allowed)}
// Scalar values of no script.
${table('kScriptless', scriptless)}
}  // namespace

std::span<const detail::CodePointRange> identifier_allowed_ranges() { return kIdentifierAllowed; }
std::span<const detail::CodePointRange> scriptless_ranges() { return kScriptless; }

}  // namespace cedar::validation
`;
}

const text = generate();
if (process.argv[2] === '--check') {
  const committed = fs.readFileSync(process.argv[3], 'utf8');
  if (committed !== text) { console.error('lint tables differ from the oracle'); process.exit(1); }
  console.log('lint tables match the oracle');
} else {
  process.stdout.write(text);
}
