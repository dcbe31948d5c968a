// Records the official Cedar engine's answers for every schema case, so the
// C++ differential test (platform/cedar/schema/oracle_test.cc) runs offline.
//
//   node tests/oracle/schema/regen.cjs           rewrite golden/*.jsonl
//   node tests/oracle/schema/regen.cjs --check   fail when the live oracle
//                                                disagrees with the goldens
//   node tests/oracle/schema/regen.cjs FILE...   only these case files
//                                                (e.g. messages.jsonl)
//
// For a case with `text` (Cedar schema text) it records:
//   parse    schemaToJson(text): the JSON form and warnings, or the first error
//   resolve  schemaToJsonWithResolvedTypes(text)
//   check    checkParseSchema(text): the first build error, if any
//   print    schemaToText(parse.json) when the text parsed: the printer
//            applied to the JSON form
// For a case with `json` (a JSON-form fragment) it records `print` and `check`
// of that JSON. For a case with `policy` and `schema` it records `envs`,
// getValidRequestEnvsPolicy with the lists sorted.
// Errors are the display text without the wrapper's "failed to parse schema
// from string/JSON: " prefix, with Cedar's help when there is one.
'use strict';
const fs = require('fs');
const path = require('path');
const c = require('@cedar-policy/cedar-wasm/nodejs');

const stripPrefix = (m) => m.replace(/^failed to parse schema from (string|JSON): /, '');
const err = (errors) => ({ message: stripPrefix(errors[0].message), help: errors[0].help ?? null });

function answer(k) {
  const out = { id: k.id };
  if (k.text !== undefined) {
    out.text = k.text;
    const p = c.schemaToJson(k.text);
    out.parse = p.type === 'success'
      ? { ok: true, json: p.json, warnings: p.warnings.map((w) => w.message).sort() }
      : { ok: false, error: err(p.errors) };
    const r = c.schemaToJsonWithResolvedTypes(k.text);
    out.resolve = r.type === 'success' ? { ok: true, json: r.json } : { ok: false, error: err(r.errors) };
    const ch = c.checkParseSchema(k.text);
    out.check = ch.type === 'success' ? { ok: true } : { ok: false, error: err(ch.errors) };
    if (p.type === 'success') {
      const t = c.schemaToText(p.json);
      out.print = t.type === 'success' ? { ok: true, text: t.text } : { ok: false, error: err(t.errors) };
    }
  } else if (k.json !== undefined) {
    out.json = k.json;
    const t = c.schemaToText(k.json);
    out.print = t.type === 'success' ? { ok: true, text: t.text } : { ok: false, error: err(t.errors) };
    const ch = c.checkParseSchema(k.json);
    out.check = ch.type === 'success' ? { ok: true } : { ok: false, error: err(ch.errors) };
  } else if (k.policy !== undefined) {
    Object.assign(out, { policy: k.policy, scope: k.scope, schema: k.schema });
    const e = c.getValidRequestEnvsPolicy(k.policy, k.schema);
    out.envs = e.type === 'success'
      ? { ok: true, principals: [...e.principals].sort(), actions: [...e.actions].sort(), resources: [...e.resources].sort() }
      : { ok: false, error: e.error };
  }
  return out;
}

// Where a schema has several problems of one kind, Cedar picks the one it
// reports in a hash order, which differs from run to run (see the family
// rule of oracle_test.cc). `--check` compares such messages by their family
// only, so it does not fail on a rerun of the same oracle.
const FAMILIES = [/^failed to resolve types?: /, /^undeclared actions?: /, /^cycle in action hierarchy containing /,
  /^cycle in common type references containing /, /^Context for action /, /^definition of `.*::Action::/,
  /^There are name collisions: /];
function stable(line) {
  return JSON.stringify(JSON.parse(line), (key, value) => {
    if (key === 'error' && value && typeof value.message === 'string') {
      const family = FAMILIES.find((re) => re.test(value.message));
      if (family) return { family: String(family) };
    }
    return value;
  });
}

const here = __dirname;
const check = process.argv.includes('--check');
const only = process.argv.slice(2).filter((a) => a.endsWith('.jsonl'));
let differences = 0;
for (const file of fs.readdirSync(path.join(here, 'cases')).filter((f) => f.endsWith('.jsonl')).sort()) {
  if (only.length && !only.includes(file)) continue;
  const cases = fs.readFileSync(path.join(here, 'cases', file), 'utf8').split('\n').filter((l) => l.trim())
    .map((l) => JSON.parse(l));
  const lines = cases.map((k) => JSON.stringify(answer(k))).join('\n') + '\n';
  const golden = path.join(here, 'golden', file);
  if (check) {
    const old = fs.existsSync(golden) ? fs.readFileSync(golden, 'utf8') : '';
    const a = old.split('\n').filter((l) => l.trim()).map(stable);
    const b = lines.split('\n').filter((l) => l.trim()).map(stable);
    if (a.length !== b.length || a.some((l, i) => l !== b[i])) {
      differences++;
      console.log(`golden/${file} differs from the live oracle`);
    }
  } else {
    fs.writeFileSync(golden, lines);
  }
}
if (check) {
  console.log(differences ? `${differences} golden files differ` : 'goldens match the live oracle');
  process.exit(differences ? 1 : 0);
}
