// The official engine's side of entry_bench's validate_policy rows: for each
// DIR/<policies>/ written by `entry_bench --dump DIR`, strict validation
// (validate: the schema and the policy text parsed inside each call, as a
// caller of the engine does) of the lowered Cedar policies against the
// augmented schema. Prints one line per size: the policy count and the median
// time per call in ms of three to seven calls, after a second of warm-up calls
// (the engine's WebAssembly is compiled to its optimised tier while its first
// calls run).
//   node bench/validation/engine_validate.cjs DIR
'use strict';
const fs = require('fs');
const path = require('path');
const cedar = require('../engine.cjs').loadEngine();
if (cedar === null) process.exit(0);

const dir = process.argv[2];
for (const n of fs.readdirSync(dir).map(Number).sort((a, b) => a - b)) {
  const schema = fs.readFileSync(path.join(dir, String(n), 'schema.cedarschema'), 'utf8');
  const staticPolicies = fs.readFileSync(path.join(dir, String(n), 'policies.cedar'), 'utf8');
  const call = () => cedar.validate({ schema, policies: { staticPolicies }, validationSettings: { mode: 'strict' } });
  // Warm-up: a second of calls, the first one checked.
  const warm = process.hrtime.bigint();
  const answer = call();
  if (answer.type !== 'success') throw new Error(`the engine cannot validate ${n} policies: ${JSON.stringify(answer.errors)}`);
  while (Number(process.hrtime.bigint() - warm) < 1e9) call();
  const times = [];
  for (let i = 0; i < 7 && (i < 3 || times.reduce((a, b) => a + b, 0) < 2000); i++) {
    const t0 = process.hrtime.bigint();
    call();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`${n} ${times[Math.floor(times.length / 2)].toFixed(3)}`);
}
