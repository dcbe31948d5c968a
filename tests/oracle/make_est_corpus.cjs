// Writes corpus/est_has.jsonl: policies in the forms the engine writes
// in its EST that are not plain nodes, decided by the oracle and by our
// probe from that same EST: `has` over an attribute path (`e has a.b.c`,
// written with the path as a list of names), on entities, records, context
// and entity-valued attributes, where the path is whole, cut short, runs
// into a value that is no record, and guards an access. Then `node regen.cjs`.
//   node make_est_corpus.cjs && node regen.cjs
'use strict';
const path = require('path');
const { writeJsonl } = require('./corpus_io.cjs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

function est(text) {
  const r = cedar.policyToJson(text);
  if (r.type !== 'success') throw new Error(`${text}: ${r.errors.map((e) => e.message).join('; ')}`);
  return r.json;
}
const uid = (type, id) => ({ type, id });
const ALICE = uid('User', 'alice');
const DOC = uid('Doc', 'd');
const ENTITIES = [
  { uid: ALICE, attrs: { name: 'alice', rec: { x: 1, y: { z: 'deep', w: { v: true } } }, boss: { __entity: uid('User', 'bob') } },
    parents: [], tags: {} },
  { uid: uid('User', 'bob'), attrs: { rec: { y: {} } }, parents: [] },
  { uid: DOC, attrs: { owner: { __entity: ALICE }, meta: { 'a b': { c: 1 } } }, parents: [] },
];
const CONTEXT = { rec: { a: { b: 1 } }, n: 5, list: [{ a: 1 }] };

const BODIES = [
  'principal has rec.y.z',
  'principal has rec.y.w.v',
  'principal has rec.y.nope',
  'principal has rec.nope.z',
  'principal has nope.y.z',
  'principal has rec.x.y',
  'principal has name.first',
  'principal has rec.y.z && principal.rec.y.z == "deep"',
  'principal has rec.y.w && principal.rec.y.w.v',
  '!(principal has rec.y.z.q)',
  'principal.boss has rec.y',
  'principal.boss has rec.y.z',
  'resource.owner has rec.y.z',
  'resource has owner.name',
  'resource has owner.rec',
  'context has rec.a.b',
  'context has rec.a.c',
  'context has n.m',
  'context.rec has a.b',
  '{ a: { b: 1 } } has a.b',
  '{ a: { b: 1 } } has a.c',
  '(if context.n > 3 then principal else resource) has rec.y',
  'context.list.contains({ a: 1 }) && context has rec.a',
  'principal has rec.y.z || principal.nope',
  'principal has rec.y.nope || principal.nope',
];
const when = (body) => `permit(principal, action, resource) when { ${body} };`;
const cases = BODIES.map((body, i) => ({
  id: `est_has_${i}`,
  op: 'authorize',
  policies: [{ id: 'p0', est: est(when(body)) }],
  principal: ALICE,
  action: uid('Action', 'view'),
  resource: DOC,
  context: CONTEXT,
  entities: ENTITIES,
}));
// A path with names that are no identifiers: the text cannot write it, the
// EST can.
const quoted = est(when('resource has meta'));
quoted.conditions[0].body = { has: { left: { '.': { left: { Var: 'resource' }, attr: 'meta' } }, attr: ['a b', 'c'] } };
cases.push({ ...cases[0], id: 'est_has_quoted', policies: [{ id: 'p0', est: quoted }] });
writeJsonl(path.join(__dirname, 'corpus', 'est_has.jsonl'), cases);
console.log(`${cases.length} cases`);
