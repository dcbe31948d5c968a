// The Cedar stage of validation against the official Cedar engine. For every
// policy set of tests/validation/golden.jsonl that loads, the engine validates
// the lowered policies against the augmented schema in strict mode; its
// errors (policy, message, help) and warnings (policy, message), sorted, must
// equal the golden's `cedar_errors` and `cedar_warnings`, which
// `quorrel_validation_golden` (ctest) compares with our Cedar stage. With
// --write the golden's Cedar findings are replaced by the engine's.
// Ends with "N passed, M failed"; exits non-zero on a failure.
'use strict';
const fs = require('fs');
const path = require('path');
const util = require('util');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const file = path.join(__dirname, '..', 'validation', 'golden.jsonl');
const write = process.argv.includes('--write');
const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
const key = (x) => JSON.stringify(x);
const sorted = (list) => list.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));

let passed = 0;
let failed = 0;
for (const g of lines) {
  if (g.error !== undefined) continue;
  if (g.lowered.length === 0) {
    passed++;
    continue;
  }
  const texts = {};
  g.lowered.forEach((text, i) => {
    texts[`policy_${i}`] = text;
  });
  const v = cedar.validate({ validationSettings: { mode: 'strict' }, schema: g.schema, policies: { staticPolicies: texts } });
  if (v.type !== 'success') {
    failed++;
    console.log(`FAIL ${g.id}: validation failed: ${v.errors.map((e) => e.message).join('; ')}`);
    continue;
  }
  const errors = sorted(v.validationErrors.map((e) => ({ policy: e.policyId, message: e.error.message, help: e.error.help ?? null })));
  const warnings = sorted(v.validationWarnings.map((e) => ({ policy: e.policyId, message: e.error.message })));
  if (write) {
    g.cedar_errors = errors;
    g.cedar_warnings = warnings;
    g.passed = errors.length === 0 && !g.dialect_errors.length;
    passed++;
    continue;
  }
  if (util.isDeepStrictEqual(errors, g.cedar_errors) && util.isDeepStrictEqual(warnings, g.cedar_warnings)) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${g.id}:\n oracle ${key({ errors, warnings })}\n golden ${key({ errors: g.cedar_errors, warnings: g.cedar_warnings })}`);
  }
}
if (write) fs.writeFileSync(file, lines.map((g) => JSON.stringify(g)).join('\n') + '\n');
console.log(`validation goldens: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
