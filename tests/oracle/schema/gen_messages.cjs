// Seeded generator of schema cases whose answer is a choice between several
// problems: which error Cedar reports first, and which names it lists.
// Writes cases/messages.jsonl:
//   - texts with a `__cedar` name (namespace, entity type, common type) and a
//     second problem before or after it (a syntax error, a reserved word, a
//     bad escape, duplicate annotations, a duplicate declaration or
//     namespace, a reserved common type name, an empty `appliesTo` list, an
//     entity type named `Action`);
//   - texts with unresolved type names everywhere: entity parents, shapes,
//     tags, common types, action contexts and principal and resource lists
//     with repeated names;
//   - JSON forms with two or three faults, structures written as arrays of
//     their members, extension types Cedar does not declare, and
//     namespace-level problems in several namespaces.
// Deterministic: rerunning it rewrites the same file. Then `node regen.cjs
// messages.jsonl` with the oracle installed.
'use strict';
const fs = require('fs');
const path = require('path');
const { mulberry32 } = require('../corpus_io.cjs');

const rnd = mulberry32(20261214);
const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
const range = (lo, hi) => lo + Math.floor(rnd() * (hi - lo + 1));

const cases = [];
const add = (prefix, kase) => cases.push({ id: `${prefix}_${cases.filter((c) => c.id.startsWith(prefix + '_')).length}`, ...kase });

// ---------------------------------------------------------------------------
// A `__cedar` name with a second problem, in either order.
const CEDAR = ['namespace __cedar { entity A; }', 'namespace A::__cedar { entity A; }', 'namespace __cedar::A { entity A; }',
  'entity __cedar;', 'entity B, __cedar;', 'entity __cedar enum ["a"];', 'type __cedar = Long;',
  'namespace N { entity __cedar; }', 'namespace N { type __cedar = Long; }'];
const OTHER = ['entity C {', 'entity C in ["x"];', 'entity C enum [];', 'entity if;', 'entity C = { "\\q": Long };',
  '@a @a entity C;', 'entity C { @a @a x: Long };', 'entity C; entity C;', 'namespace M { entity C; entity C; }',
  'namespace M { entity C; } namespace M { entity D; }', 'type Long = String;', 'namespace M { type Set = Long; }',
  'action a appliesTo { principal: [], resource: [C] }; entity C;', 'entity Action;', 'namespace M { entity Action; }',
  'action a appliesTo { principal: C, principal: C, resource: C }; entity C;', 'entity C = { a: Long, a: String };',
  'entity C in [Nope];'];
for (const c of CEDAR) {
  for (const o of OTHER) {
    add('cedar_first', { text: `${c}\n${o}` });
    add('cedar_last', { text: `${o}\n${c}` });
  }
}

// ---------------------------------------------------------------------------
// Unresolved type names in every position, with repeats.
const BAD = ['Foo', 'Bar', 'N::Foo', 'Baz'];
const badOrGood = () => (rnd() < 0.6 ? pick(BAD) : pick(['A', 'B']));
const list = () => `[${Array.from({ length: range(1, 4) }, badOrGood).join(', ')}]`;
function type(depth) {
  const r = rnd();
  if (depth > 2 || r < 0.5) return rnd() < 0.5 ? pick(BAD) : pick(['Long', 'A', 'String']);
  if (r < 0.7) return `Set<${type(depth + 1)}>`;
  return `{ ${Array.from({ length: range(1, 3) }, (_, i) => `x${i}: ${type(depth + 1)}`).join(', ')} }`;
}
for (let k = 0; k < 250; k++) {
  const parts = ['entity A;', 'entity B;'];
  for (let i = 0, m = range(1, 5); i < m; i++) {
    const r = rnd();
    if (r < 0.25) {
      parts.push(`entity E${i}${rnd() < 0.5 ? ` in ${list()}` : ''}${rnd() < 0.5 ? ` = ${type(1)}` : ''}` +
        `${rnd() < 0.3 ? ` tags ${type(1)}` : ''};`);
    } else if (r < 0.45) {
      parts.push(`type T${i} = ${type(0)};`);
    } else {
      parts.push(`action a${i} appliesTo { principal: ${list()}, resource: ${list()}` +
        `${rnd() < 0.4 ? `, context: ${type(0)}` : ''} };`);
    }
  }
  const body = parts.join('\n');
  add('unresolved', { text: rnd() < 0.3 ? `namespace N {\n${body}\n}` : body });
}

// ---------------------------------------------------------------------------
// JSON forms.
const E = { A: {} };
const ns = (def) => ({ '': def });
// Structures written as arrays of their members, too short and too long.
for (const d of [[], [{}], [{}, {}], [{}, {}, {}], [{}, {}, {}, {}], [{}, {}, {}, {}, {}], [{ T: { type: 'Long' } }, E, { a: {} }],
  [1], [{}, [], {}], [{}, E, {}, { a: 'b' }]]) {
  add('json_array', { json: ns(d) });
}
const EMPTY_CONTEXT = { type: 'Record', attributes: {} };
for (const a of [[], [['A']], [['A'], ['A']], [['A'], ['A'], EMPTY_CONTEXT], [['A'], ['A'], EMPTY_CONTEXT, 1], [1], [['A'], 1]]) {
  add('json_array', { json: ns({ entityTypes: E, actions: { a: { appliesTo: a } } }) });
}
for (const e of [[], [[]], [['A'], EMPTY_CONTEXT], [[], null, null, null, {}, 1], [[], EMPTY_CONTEXT, null, null, {}, 1], [1],
  [[], null, null, ['x']]]) {
  add('json_array', { json: ns({ entityTypes: { A: {}, B: e }, actions: {} }) });
}
for (const a of [[], [null], [null, null, [{ id: 'b' }]], [null, null, null, {}, 1], [{}], [null, 1]]) {
  add('json_array', { json: ns({ entityTypes: E, actions: { a, b: {} } }) });
}
for (const r of [[], ['b'], ['b', 'Action'], ['b', 'Action', 1], [1], ['zz']]) {
  add('json_array', { json: ns({ entityTypes: E, actions: { a: { memberOf: [r] }, b: {} } }) });
}
for (const t of [[], ['Long'], [{}]]) {
  add('json_array', { json: ns({ entityTypes: { A: { shape: t } }, actions: {} }) });
  add('json_array', { json: ns({ commonTypes: { T: t }, entityTypes: E, actions: {} }) });
  add('json_array', { json: ns({ entityTypes: { A: { shape: { type: 'Record', attributes: { x: t } } } }, actions: {} }) });
}
// Extension types Cedar does not declare, beside other problems: Cedar looks
// for them when it builds the schema, after resolution and common-type
// cycles, in common types, then per entity type (shape, its kind, tags),
// then per action context; attributes in the order of their names. Several
// declarations of one kind with such types are left out: Cedar takes them in
// a hash order.
{
  const X = (n) => ({ type: 'Extension', name: n });
  const R = (a) => ({ type: 'Record', attributes: a });
  const ctx = (c) => ({ appliesTo: { principalTypes: ['A'], resourceTypes: ['A'], context: c } });
  const shaped = (a) => ({ shape: R(a) });
  for (const json of [
    ns({ commonTypes: { T: X('ttt') }, entityTypes: { A: shaped({ a: X('sss') }) }, actions: {} }),
    ns({ entityTypes: { A: shaped({ a: X('sss') }) }, actions: {}, commonTypes: { T: X('ttt') } }),
    ns({ entityTypes: { A: shaped({ a: X('sss') }) }, actions: { a: ctx(R({ c: X('ccc') })) } }),
    ns({ actions: { a: ctx(R({ c: X('ccc') })) }, entityTypes: { A: shaped({ a: X('sss') }) } }),
    ns({ entityTypes: { A: { shape: R({ a: X('sss') }), tags: X('ggg') } }, actions: {} }),
    ns({ entityTypes: { A: { tags: X('ggg'), shape: R({ a: X('sss') }) } }, actions: {} }),
    ns({ entityTypes: { A: { shape: { type: 'Long' }, tags: X('ggg') } }, actions: {} }),
    ns({ entityTypes: { A: { shape: X('sss') } }, actions: {} }),
    ns({ entityTypes: { A: shaped({ b: X('bbb'), a: R({ z: X('zzz') }) }) }, actions: {} }),
    ns({ entityTypes: { A: shaped({ a: { type: 'Set', element: X('eee') }, b: X('bbb') }) }, actions: {} }),
    ns({ commonTypes: { T: R({ b: X('bbb'), a: X('aaa') }) }, entityTypes: {}, actions: {} }),
    ns({ entityTypes: { A: {} }, actions: { a: ctx(X('ccc')) } }),
    ns({ commonTypes: { C: X('ccc') }, entityTypes: { A: {} }, actions: { a: ctx({ type: 'C' }) } }),
    ns({ entityTypes: { A: {}, B: { shape: { type: 'Long' } } }, actions: { a: ctx(R({ c: X('ccc') })) } }),
    ns({ entityTypes: { A: shaped({ a: X('sss') }) }, actions: { a: ctx({ type: 'Long' }) } }),
    ns({ entityTypes: { A: shaped({ a: X('sss') }), B: { memberOfTypes: ['B'] } }, actions: {} }),
    ns({ commonTypes: { T: X('ttt'), C: { type: 'C' } }, entityTypes: {}, actions: {} }),
    ns({ commonTypes: { T: X('ttt'), U: { type: 'Entity', name: 'Nope' } }, entityTypes: {}, actions: {} }),
    ns({ entityTypes: { A: shaped({ a: X('sss') }) }, actions: { a: { memberOf: [{ id: 'zz' }] } } }),
    ns({ entityTypes: { A: shaped({ a: X('sss') }) }, actions: { a: { memberOf: [{ id: 'b' }] }, b: { memberOf: [{ id: 'a' }] } } }),
    { N: { commonTypes: { T: X('nope') }, entityTypes: { A: {} }, actions: {} }, '': { entityTypes: {}, actions: {}, annotations: { a: 'b' } } },
    { 'a b': { commonTypes: { T: X('nope') }, entityTypes: { A: {} }, actions: {} } },
    { N: { commonTypes: { T: X('nope') }, entityTypes: { A: {} }, actions: {} }, M: { entityTypes: { Action: {} }, actions: {} } },
    ns({ entityTypes: { A: shaped({ a: X('Long'), b: X('decimal') }) }, actions: {} }),
    ns({ entityTypes: { A: shaped({ a: X('__cedar::ipaddr') }) }, actions: {} }),
  ]) {
    add('json_extension', { json });
  }
}
// Namespace-level problems in several namespaces, in both orders.
const V = { entityTypes: { A: {} }, actions: {} };
const LEVEL = {
  member: { entityTypes: { A: { x: 1 } }, actions: {} },
  action: { entityTypes: { Action: {} }, actions: {} },
  attributes: { entityTypes: { A: {} }, actions: { b: { attributes: {} }, a: { attributes: {} } } },
  annotated: { entityTypes: {}, actions: {}, annotations: { a: 'b' } },
  reservedCommon: { commonTypes: { Long: { type: 'String' } }, entityTypes: {}, actions: {} },
  badId: { entityTypes: { 'a b': {} }, actions: {} },
};
const KEYS = ['', 'N', 'M', 'a b', 'A::', '__cedar', 'if', 'x y'];
const levels = Object.keys(LEVEL);
for (let k = 0; k < 80; k++) {
  const json = {};
  for (let i = 0, m = range(2, 3); i < m; i++) {
    const key = pick(KEYS);
    const l = pick([...levels, 'valid']);
    json[key] = structuredClone(l === 'valid' ? V : LEVEL[l]);
  }
  add('json_namespaces', { json });
}
// A valid fragment with two or three faults anywhere.
function goodType(depth) {
  const r = rnd();
  if (depth > 1 || r < 0.4) {
    return structuredClone(pick([{ type: 'Long' }, { type: 'String' }, { type: 'Entity', name: 'A' },
      { type: 'Extension', name: 'ipaddr' }, { type: 'EntityOrCommon', name: 'A' }, { type: 'T0' }]));
  }
  if (r < 0.6) return { type: 'Set', element: goodType(depth + 1) };
  const attributes = {};
  for (let i = 0, m = range(0, 3); i < m; i++) {
    attributes[`x${i}`] = { ...goodType(depth + 1), ...(rnd() < 0.3 ? { required: false } : {}) };
  }
  return { type: 'Record', attributes };
}
function goodFragment() {
  const def = {
    commonTypes: { T0: goodType(1) },
    entityTypes: { A: {}, B: { memberOfTypes: ['A'], shape: { type: 'Record', attributes: { a: goodType(1) } } },
      C: { enum: ['x', 'y'] } },
    actions: { read: { appliesTo: { principalTypes: ['A'], resourceTypes: ['B'], context: { type: 'Record', attributes: {} } } },
      write: { memberOf: [{ id: 'read' }] } },
  };
  return rnd() < 0.5 ? { '': def } : { N: def, '': { entityTypes: { G: {} }, actions: {} } };
}
function objects(value, out = []) {
  if (value && typeof value === 'object') {
    out.push(value);
    for (const v of Object.values(value)) objects(v, out);
  }
  return out;
}
const FAULTS = [
  (o) => { o[pick(['extra', 'required', 'type', 'name', 'element', 'attributes', 'foo'])] = pick([1, 'x', true, [], {}]); },
  (o) => { const ks = Object.keys(o); if (ks.length) delete o[pick(ks)]; },
  (o) => { const ks = Object.keys(o); if (ks.length) o[pick(ks)] = pick([1, 'Bad::', 'x', null, [], {}, true, 'if']); },
  (o) => { if (Array.isArray(o)) o.length = 0; else { const ks = Object.keys(o); if (ks.length) o[pick(ks)] = []; } },
  (o) => {
    if ('name' in o) o.name = pick(['nope', '::A', 'A::', 'Long', 'if']);
    else o.type = pick(['Nope', 'Set', 'Record', 'Entity', 'Extension', 'Boolean', 'Bool']);
  },
  (o) => {
    const ks = Object.keys(o);
    if (!ks.length) return;
    const k = pick(ks);
    const v = o[k];
    delete o[k];
    o[pick(['Action', 'if', 'a b', '__cedar', 'Long', 'A::B', ''])] = v;
  },
];
for (let k = 0; k < 400; k++) {
  const json = goodFragment();
  for (let f = 0, m = range(2, 3); f < m; f++) pick(FAULTS)(pick(objects(json)));
  add('json_faults', { json });
}

const out = path.join(__dirname, 'cases', 'messages.jsonl');
fs.writeFileSync(out, cases.map((c) => JSON.stringify(c)).join('\n') + '\n');
console.log(`${cases.length} cases`);
