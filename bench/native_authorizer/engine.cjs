// The official engine's side of bench.py: reads one JSON object on stdin,
// {policies, schema, principal, action, resource, context}, with the lowered
// Cedar policies and augmented schema of the benchmark's policy set and the
// context our authorizer gives the engine, and prints the time per call in
// microseconds of statefulIsAuthorized (the policy set preparsed once) and of
// isAuthorized (the policies parsed on every call), as JSON. The engine is
// given the entities ours decides with: the bare principal and resource and
// the schema's action entities with their groups. Like ours, it checks
// neither the request nor these entities against the schema (a preparsed
// schema would add that work, about tripling its time).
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
const entities = [
  { uid: job.principal, attrs: {}, parents: [] },
  { uid: job.resource, attrs: {}, parents: [] },
];
for (const [ns, body] of Object.entries(check('schema', cedar.schemaToJson(job.schema)).json)) {
  const type = ns ? `${ns}::Action` : 'Action';
  for (const [id, action] of Object.entries(body.actions ?? {})) {
    entities.push({ uid: { type, id }, attrs: {}, parents: (action.memberOf ?? []).map((m) => ({ type: m.type ?? type, id: m.id })) });
  }
}
const request = { principal: job.principal, action: job.action, resource: job.resource, context: job.context, entities, validateRequest: false };
const stateful = () => cedar.statefulIsAuthorized({ ...request, preparsedPolicySetId: 'bench' });
const plain = () => cedar.isAuthorized({ ...request, policies: { staticPolicies: job.policies } });
const decision = check('statefulIsAuthorized', stateful()).response.decision;
check('isAuthorized', plain());

// Calls `once` for at least `ns` nanoseconds; the time per call in us.
function run(once, ns) {
  let calls = 0;
  const t0 = process.hrtime.bigint();
  let elapsed;
  do {
    once();
    calls++;
    elapsed = Number(process.hrtime.bigint() - t0);
  } while (elapsed < ns);
  return elapsed / calls / 1e3;
}

// Median over rounds of the time per call, each round at least 100 ms, after
// a second of warm-up: the engine's WebAssembly is compiled to its optimised
// tier in the background while the first calls run, which takes long on a
// busy machine.
function medianUs(once) {
  run(once, 1e9);
  const rounds = [];
  for (let r = 0; r < 7; r++) rounds.push(run(once, 100e6));
  rounds.sort((a, b) => a - b);
  return rounds[rounds.length >> 1];
}

console.log(JSON.stringify({ decision, stateful_us: medianUs(stateful), plain_us: medianUs(plain) }));
