// Confirms the committed lowering goldens (tests/lowering/golden.jsonl) with
// the official Cedar engine. For every case that loads:
//   - each lowered policy parses (policyToJson) and prints back
//     (policyToText) to exactly our text;
//   - the augmented schema text parses (schemaToJson) to our JSON form;
//   - the lowered policies validate against the augmented schema in strict
//     mode without errors (unless the case is marked `invalid`).
// A case marked `text_only` holds trees deeper than the engine reads in its
// JSON form (the JSON reader stops at 128 levels) and, in this wasm build,
// deeper than strict validation finishes within node's stack (it fails now
// and then past about a thousand chain links): its policies only have to
// parse (checkParsePolicySet), and its schema is checked as usual.
// Ends with "N passed, M failed"; exits non-zero on a failure.
'use strict';
const fs = require('fs');
const path = require('path');
const util = require('util');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const dir = path.join(__dirname, '..', 'lowering');
const readLines = (f) =>
  fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));

const cases = new Map(readLines('cases.jsonl').map((c) => [c.id, c]));
let passed = 0;
let failed = 0;
const fail = (id, what) => {
  failed++;
  console.log(`FAIL ${id}: ${what}`);
};

for (const g of readLines('golden.jsonl')) {
  if (g.error !== undefined) continue;
  const kase = cases.get(g.id);
  let ok = true;
  const ids = {};
  g.lowered.forEach((text, i) => {
    if (kase && kase.text_only) {
      const checked = cedar.checkParsePolicySet({ staticPolicies: { [`policy_${i}`]: text } });
      if (checked.type !== 'success') {
        ok = false;
        return fail(g.id, `policy ${i} does not parse: ${checked.errors.map((e) => e.message).join('; ')}`);
      }
      ids[`policy_${i}`] = text;
      return;
    }
    const parsed = cedar.policyToJson(text);
    if (parsed.type !== 'success') {
      ok = false;
      return fail(g.id, `policy ${i} does not parse: ${parsed.errors.map((e) => e.message).join('; ')}`);
    }
    const printed = cedar.policyToText(parsed.json);
    if (printed.type !== 'success' || printed.text !== text) {
      ok = false;
      return fail(g.id, `policy ${i} prints as ${JSON.stringify(printed.text)}, ours ${JSON.stringify(text)}`);
    }
    ids[`policy_${i}`] = text;
  });
  const schema = cedar.schemaToJson(g.schema);
  if (schema.type !== 'success') {
    ok = false;
    fail(g.id, `schema does not parse: ${schema.errors.map((e) => e.message).join('; ')}`);
  } else if (!util.isDeepStrictEqual(schema.json, g.schema_json)) {
    ok = false;
    fail(g.id, `schema JSON differs:\n oracle ${JSON.stringify(schema.json)}\n ours   ${JSON.stringify(g.schema_json)}`);
  }
  if (ok && !(kase && (kase.invalid || kase.text_only))) {
    const v = cedar.validate({ validationSettings: { mode: 'strict' }, schema: g.schema, policies: { staticPolicies: ids } });
    if (v.type !== 'success') {
      ok = false;
      fail(g.id, `validation failed: ${v.errors.map((e) => e.message).join('; ')}`);
    } else if (v.validationErrors.length > 0) {
      ok = false;
      fail(g.id, `validation errors: ${v.validationErrors.map((e) => `${e.policyId}: ${e.error.message}`).join('; ')}`);
    }
  }
  if (ok) passed++;
}
console.log(`lowering goldens: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
