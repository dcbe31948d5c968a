// The official engine's side of bench.py: reads one JSON object on stdin,
// {policies, schema, principal, action, resource, context}, with the lowered
// Cedar policies and augmented schema of the benchmark's policy set and the
// context our authorizer gives the engine, and prints the time per call in
// microseconds of statefulIsAuthorized (policies and schema preparsed once)
// and of isAuthorized (both parsed on every call), as JSON. Entities are the
// bare principal and resource; the schema adds its action entities. The
// request is not validated, as ours is not.
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..', '..');
const cedar = require(path.join(root, 'tests/oracle/node_modules/@cedar-policy/cedar-wasm/nodejs'));

const job = JSON.parse(fs.readFileSync(0, 'utf8'));
const check = (what, answer) => {
  if (answer.type !== 'success') throw new Error(`${what}: ${JSON.stringify(answer.errors)}`);
  return answer;
};
check('policies', cedar.preparsePolicySet('bench', { staticPolicies: job.policies }));
check('schema', cedar.preparseSchema('bench', job.schema));
const entities = [
  { uid: job.principal, attrs: {}, parents: [] },
  { uid: job.resource, attrs: {}, parents: [] },
];
const request = { principal: job.principal, action: job.action, resource: job.resource, context: job.context, entities, validateRequest: false };
const stateful = () => cedar.statefulIsAuthorized({ ...request, preparsedPolicySetId: 'bench', preparsedSchemaName: 'bench' });
const plain = () => cedar.isAuthorized({ ...request, policies: { staticPolicies: job.policies }, schema: job.schema });
const decision = check('statefulIsAuthorized', stateful()).response.decision;
check('isAuthorized', plain());

// Median over rounds of the time per call, each round at least 50 ms.
function medianUs(once) {
  const rounds = [];
  for (let r = 0; r < 7; r++) {
    let calls = 0;
    const t0 = process.hrtime.bigint();
    let elapsed;
    do {
      once();
      calls++;
      elapsed = Number(process.hrtime.bigint() - t0);
    } while (elapsed < 50e6);
    rounds.push(elapsed / calls / 1e3);
  }
  rounds.sort((a, b) => a - b);
  return rounds[rounds.length >> 1];
}

console.log(JSON.stringify({ decision, stateful_us: medianUs(stateful), plain_us: medianUs(plain) }));
