// Our authorizer beside the official engine's isAuthorized, on the same
// requests: 10 policies, a few entities, 20 requests; then a policy set
// growing from 100 to 10,000 policies beside statefulIsAuthorized. Build the benchmark
// (`make bench` builds and runs it, or build the target cedar_authorize_bench), install the
// oracle (cd tests/oracle && npm ci), then:
//   node bench/cedar_authorize/authorize_bench.cjs [build/bench/cedar_authorize/cedar_authorize_bench]
// Prints the oracle's time per request, ours (decision alone, and with the
// context and entity set built per request) and the ratios. The decisions
// of both sides must agree. Without the engine installed nothing is
// measured: the engine writes the policies both sides decide with.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const cedar = require('../engine.cjs').loadEngine();
const binary = process.argv[2] ?? path.join(root, 'build/bench/cedar_authorize/cedar_authorize_bench');
// The engine also writes the policies both sides decide with.
if (cedar === null) process.exit(0);

const TEXTS = [
  'permit(principal in Group::"staff", action == Action::"view", resource in Folder::"root");',
  'permit(principal, action == Action::"edit", resource) when { resource.owner == principal };',
  'forbid(principal, action, resource) when { context.risk > 7 };',
  'permit(principal is User, action, resource is Doc) when { principal.level >= resource.level };',
  'forbid(principal, action == Action::"delete", resource) unless { principal in Group::"admins" };',
  'permit(principal, action, resource) when { context.ip.isInRange(ip("10.0.0.0/8")) && principal.active };',
  'permit(principal, action, resource) when { principal.tags.contains("vip") && context.amount.lessThan(decimal("100.0")) };',
  'forbid(principal, action, resource) when { principal has suspended && principal.suspended };',
  'permit(principal, action in [Action::"view", Action::"list"], resource) when { resource.public };',
  'permit(principal == User::"root", action, resource);',
];
const policies = TEXTS.map((t, i) => ({ id: `p${i}`, est: cedar.policyToJson(t).json }));
const U = (type, id) => ({ type, id });
const entities = [
  { uid: U('User', 'alice'), attrs: { level: 3, active: true, tags: ['vip', 'x'] }, parents: [U('Group', 'staff')] },
  { uid: U('User', 'bob'), attrs: { level: 1, active: false, tags: [], suspended: true }, parents: [U('Group', 'admins')] },
  { uid: U('Group', 'staff'), attrs: {}, parents: [] },
  { uid: U('Group', 'admins'), attrs: {}, parents: [U('Group', 'staff')] },
  { uid: U('Doc', 'd1'), attrs: { owner: { __entity: U('User', 'alice') }, level: 2, public: false }, parents: [U('Folder', 'root')] },
  { uid: U('Doc', 'd2'), attrs: { owner: { __entity: U('User', 'bob') }, level: 5, public: true }, parents: [U('Folder', 'root')] },
  { uid: U('Folder', 'root'), attrs: {}, parents: [] },
];
const requests = [];
const actions = ['view', 'edit', 'delete', 'list'];
for (let i = 0; i < 20; i++) {
  requests.push({
    principal: U('User', ['alice', 'bob', 'root'][i % 3]),
    action: U('Action', actions[i % 4]),
    resource: U('Doc', i % 2 ? 'd1' : 'd2'),
    context: { risk: i % 10, ip: { __extn: { fn: 'ip', arg: i % 3 ? '10.1.2.3' : '192.168.0.1' } }, amount: { __extn: { fn: 'decimal', arg: `${i * 7}.5` } } },
  });
}

// The oracle: isAuthorized per request, as a caller uses it.
const oracleCall = (r) => cedar.isAuthorized({
  principal: r.principal, action: r.action, resource: r.resource, context: r.context,
  policies: { staticPolicies: Object.fromEntries(policies.map((p) => [p.id, p.est])) }, entities,
});
const oracleDecisions = requests.map((r) => oracleCall(r).response.decision);
const rounds = 200;
for (let i = 0; i < 20; i++) requests.forEach(oracleCall);  // warm up
const t0 = process.hrtime.bigint();
for (let i = 0; i < rounds; i++) requests.forEach(oracleCall);
const oracleNs = Number(process.hrtime.bigint() - t0) / (rounds * requests.length);

const file = path.join(os.tmpdir(), `cedar_authorize_bench_${process.pid}.json`);
fs.writeFileSync(file, JSON.stringify({ policies, entities, requests, iterations: 2000 }));
const ours = JSON.parse(execFileSync(binary, [file], { encoding: 'utf8' }));
fs.unlinkSync(file);

const agree = JSON.stringify(ours.decisions) === JSON.stringify(oracleDecisions);
console.log(`Cedar authorization of ${requests.length} requests against ${policies.length} policies and ${entities.length} entities, time per request (ratio: ours / engine, lower is better):`);
console.log(`official engine, isAuthorized per request:                ${(oracleNs / 1000).toFixed(1)} us/request`);
console.log(`ours, decision only (entities built once):                ${(ours.decide_ns / 1000).toFixed(2)} us/request (ratio ${(ours.decide_ns / oracleNs).toFixed(3)})`);
console.log(`ours, with context and entities built per request:        ${(ours.full_ns / 1000).toFixed(2)} us/request (ratio ${(ours.full_ns / oracleNs).toFixed(3)})`);
console.log(`decisions of both sides agree: ${agree}`);
if (!agree) process.exit(1);

// The engine's time per call in ns: the median of 7 rounds of at least 100 ms
// each, after a second of warm-up (its WebAssembly reaches its optimised tier
// in the background while the first calls run).
function engineNs(once) {
  const run = (ns) => {
    let calls = 0;
    const t0 = process.hrtime.bigint();
    let elapsed;
    do {
      once();
      calls++;
      elapsed = Number(process.hrtime.bigint() - t0);
    } while (elapsed < ns);
    return elapsed / calls;
  };
  run(1e9);
  const rounds = [];
  for (let r = 0; r < 7; r++) rounds.push(run(100e6));
  rounds.sort((a, b) => a - b);
  return rounds[rounds.length >> 1];
}

// How a decision's cost grows with the policy set, in the shape sets with
// temporal conditions are lowered to: of n policies, half forbids whose
// condition is one context Boolean each (all false in the request), half
// permits naming one principal each (one of them the request's). Per policy:
// ours (decision only, and with the context of n/2 entries built per
// request) beside the engine's statefulIsAuthorized (the set preparsed once).
// Goal: ours per policy flat (at most 1.5 times from 100 to 10,000).
console.log('\nA growing policy set (half context-Boolean forbids, half one-principal permits), ns per policy:');
console.log('policies  ours decision  ours with context  engine stateful  ours with context / engine');
const perPolicy = {};
for (const n of [100, 1000, 10000]) {
  const forbids = (n + 1) >> 1;
  const texts = [];
  for (let i = 0; i < forbids; i++) texts.push(`forbid(principal, action, resource) when { context.policy_${i}__temporal_0 };`);
  for (let i = 0; i < n >> 1; i++) texts.push(`permit(principal == User::"u${i}", action == Action::"read", resource);`);
  const set = texts.map((t, i) => ({ id: `policy${i}`, est: cedar.policyToJson(t).json }));
  const context = {};
  for (let i = 0; i < forbids; i++) context[`policy_${i}__temporal_0`] = false;
  const request = { principal: U('User', 'u0'), action: U('Action', 'read'), resource: U('Doc', 'd'), context };
  const setFile = path.join(os.tmpdir(), `cedar_authorize_bench_${process.pid}_${n}.json`);
  fs.writeFileSync(setFile, JSON.stringify({ policies: set, entities: [], requests: [request], iterations: Math.max(5, Math.round(2e6 / n)) }));
  const mine = JSON.parse(execFileSync(binary, [setFile], { encoding: 'utf8' }));
  fs.unlinkSync(setFile);
  const id = `growth${n}`;
  const parsed = cedar.preparsePolicySet(id, { staticPolicies: Object.fromEntries(set.map((p) => [p.id, p.est])) });
  if (parsed.type !== 'success') throw new Error(`preparsePolicySet: ${JSON.stringify(parsed.errors)}`);
  const stateful = () => cedar.statefulIsAuthorized({ ...request, entities: [], preparsedPolicySetId: id, validateRequest: false });
  const answer = stateful();
  if (answer.type !== 'success') throw new Error(`statefulIsAuthorized: ${JSON.stringify(answer.errors)}`);
  if (answer.response.decision !== mine.decisions[0]) throw new Error(`decisions differ at ${n} policies`);
  const engine = engineNs(stateful);
  perPolicy[n] = { decide: mine.decide_ns / n, full: mine.full_ns / n };
  console.log(`${String(n).padEnd(8)}  ${(mine.decide_ns / n).toFixed(1).padStart(13)}  ${(mine.full_ns / n).toFixed(1).padStart(17)}  ${(engine / n).toFixed(1).padStart(15)}  ${(mine.full_ns / engine).toFixed(3).padStart(26)}`);
}
console.log(`ours per policy, 10,000 / 100 policies: decision ${(perPolicy[10000].decide / perPolicy[100].decide).toFixed(2)}, with context ${(perPolicy[10000].full / perPolicy[100].full).toFixed(2)} (goal: at most 1.5)`);
