// The official engine's time for the validator benchmark's input:
//   build/bench/cedar_validator/cedar_validator_bench --dump DIR
//   node bench/cedar_validator/oracle_bench.cjs DIR
// Needs the oracle installed (cd tests/oracle && npm ci). Reports the median
// of several runs of one strict validation of the whole policy set, the
// schema parsed inside each run, as the engine's validate call does.
'use strict';
const fs = require('fs');
const path = require('path');
const cedar = require(path.join(__dirname, '../../tests/oracle/node_modules/@cedar-policy/cedar-wasm/nodejs'));

const dir = process.argv[2];
const schema = fs.readFileSync(path.join(dir, 'schema.cedarschema'), 'utf8');
const staticPolicies = JSON.parse(fs.readFileSync(path.join(dir, 'policies.json'), 'utf8'));
const call = { schema, policies: { staticPolicies }, validationSettings: { mode: 'strict' } };

const times = [];
let answer;
for (let i = 0; i < 3; i++) {
  const t0 = process.hrtime.bigint();
  answer = cedar.validate(call);
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
if (answer.type !== 'success') throw new Error(JSON.stringify(answer.errors));
console.log(`oracle: ${times[1].toFixed(1)} ms median of ${times.length} (errors ${answer.validationErrors.length}, warnings ${answer.validationWarnings.length})`);
