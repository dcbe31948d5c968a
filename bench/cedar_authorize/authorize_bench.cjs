// Our authorizer beside the official engine's isAuthorized, on the same
// requests: 10 policies, a few entities, 20 requests. Build the benchmark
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
