// Seeded generator of Cedar schema texts for the schema differential tests.
// Writes cases/random.jsonl (mostly valid schemas: namespaces, common types,
// entity hierarchies, enums, tags, actions with groups and contexts) and
// cases/mutated.jsonl (the same texts with one random edit, for error parity).
// Deterministic: rerunning it rewrites the same files.
'use strict';
const fs = require('fs');
const path = require('path');

function mulberry32(seed) {
  return function () {
    seed |= 0; seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rnd = mulberry32(20261213);
const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
const chance = (p) => rnd() < p;
const range = (lo, hi) => lo + Math.floor(rnd() * (hi - lo + 1));

const NS_NAMES = ['App', 'A::B', 'Photo', 'Z::App', 'Bank::Core'];
const BUILTINS = ['Long', 'String', 'Bool', '__cedar::Long', '__cedar::String', '__cedar::Bool', 'ipaddr',
  'decimal', 'datetime', 'duration', '__cedar::ipaddr', '__cedar::decimal'];
const ATTR_NAMES = ['a', 'b', 'name', 'owner', 'principal', 'context', 'Set', 'entity', '"if"', '"a b"', '"x-y"',
  '"__cedar"', '"é"', '"tab\\t"', '"q\\"uote"', 'z_9', 'in_', '"true"', 'type', 'tags'];
const ACTION_NAMES = ['read', 'write', '"view it"', 'list', '"a\\"b"', 'delete', '"é"', 'group', '"all"', 'edit'];
const ANNOT_KEYS = ['doc', 'if', 'x', 'deprecated', 'a1'];
const ANNOT_VALUES = ['"d"', '""', '"multi\\nline"', '"q\\"x"', '"é\\u{a0}"', null];

function annotations(indent) {
  if (!chance(0.25)) return '';
  const keys = [...new Set(Array.from({ length: range(1, 2) }, () => pick(ANNOT_KEYS)))];
  return keys.map((k) => { const v = pick(ANNOT_VALUES); return `${indent}@${k}${v === null ? '' : `(${v})`} `; }).join('');
}

let lastDecl = null;

function genSchema() {
  const namespaces = [];
  if (chance(0.8)) namespaces.push('');
  const nsCount = range(namespaces.length ? 0 : 1, 2);
  const pool = [...NS_NAMES];
  for (let i = 0; i < nsCount; i++) namespaces.push(pool.splice(Math.floor(rnd() * pool.length), 1)[0]);
  // Declared names per namespace, decided up front so references can point anywhere.
  // Names carry their namespace's index, except now and then, so that most
  // schemas build and a few shadow a definition of the unnamed namespace.
  const decl = namespaces.map((ns, k) => ({
    ns,
    entities: Array.from({ length: range(1, 4) },
      (_, i) => `${pick(['User', 'Doc', 'Group', 'Org', 'Item'])}${chance(0.05) ? '' : k}${i}`),
    commons: Array.from({ length: range(0, 3) }, (_, i) => `T${chance(0.05) ? '' : k}${i}`),
    actions: [...new Set(Array.from({ length: range(0, 4) }, () => pick(ACTION_NAMES)))],
  }));
  const globalDecl = decl.find((d) => d.ns === '');
  const qualify = (d, n) => (d.ns === '' ? n : `${d.ns}::${n}`);
  function entityRef(d) {
    const r = rnd();
    if (r < 0.6) return pick(d.entities);
    if (r < 0.8) { const o = pick(decl); return qualify(o, pick(o.entities)); }
    if (globalDecl) return pick(globalDecl.entities);
    return pick(d.entities);
  }
  function type(d, depth, commonIndex) {
    const r = rnd();
    if (depth >= 3 || r < 0.35) return pick(BUILTINS);
    if (r < 0.5) return `Set<${type(d, depth + 1, commonIndex)}>`;
    if (r < 0.65) return entityRef(d);
    if (r < 0.75 && commonIndex > 0) return d.commons[range(0, commonIndex - 1)];
    return record(d, depth + 1, commonIndex, '');
  }
  function record(d, depth, commonIndex, indent) {
    const n = range(0, 3);
    const attrs = [];
    for (let i = 0; i < n; i++) {
      attrs.push(`${annotations('')}${pick(ATTR_NAMES)}${chance(0.3) ? '?' : ''}: ${type(d, depth, commonIndex)}`);
    }
    return `{ ${attrs.join(', ')}${attrs.length && chance(0.2) ? ',' : ''} }`;
  }
  function body(d, indent) {
    const parts = [];
    d.commons.forEach((c, i) => {
      const t = chance(0.7) ? record(d, 1, i, indent) : type(d, 1, i);
      parts.push(`${indent}${annotations('')}type ${c} = ${t};`);
    });
    d.entities.forEach((e, i) => {
      let s = `${indent}${annotations('')}entity ${e}`;
      if (chance(0.15)) {
        s += ` enum [${Array.from({ length: range(1, 3) }, () => pick(['"a"', '"b"', '"c\\n"', '""'])).join(', ')}];`;
        parts.push(s);
        return;
      }
      if (chance(0.4)) {
        const parents = Array.from({ length: range(1, 2) }, () => entityRef(d));
        s += chance(0.5) || parents.length > 1 ? ` in [${parents.join(', ')}]` : ` in ${parents[0]}`;
      }
      if (chance(0.6)) s += `${chance(0.8) ? ' =' : ''} ${record(d, 1, d.commons.length, indent)}`;
      if (chance(0.2)) s += ` tags ${type(d, 2, d.commons.length)}`;
      parts.push(s + ';');
    });
    d.actions.forEach((a, i) => {
      let s = `${indent}${annotations('')}action ${a}`;
      if (i > 0 && chance(0.4)) {
        const refs = d.actions.slice(0, i).map((p) => {
          const q = p.startsWith('"') ? p : `"${p}"`;
          const r = rnd();
          if (r < 0.4) return p;
          if (r < 0.7) return `Action::${q}`;
          return `${d.ns === '' ? '' : d.ns + '::'}Action::${q}`;
        });
        s += ` in [${refs.slice(0, range(1, refs.length)).join(', ')}]`;
      }
      if (chance(0.75)) {
        const ps = Array.from({ length: range(1, 2) }, () => entityRef(d));
        const rs = Array.from({ length: range(1, 2) }, () => entityRef(d));
        const items = [
          `principal: ${ps.length === 1 && chance(0.5) ? ps[0] : `[${ps.join(', ')}]`}`,
          `resource: ${rs.length === 1 && chance(0.5) ? rs[0] : `[${rs.join(', ')}]`}`,
        ];
        if (chance(0.7)) {
          const recordCommons = d.commons.filter((_, ci) => true);
          items.push(`context: ${chance(0.3) && recordCommons.length ? pick(recordCommons) : record(d, 1, d.commons.length, '')}`);
        }
        if (chance(0.3)) items.reverse();
        s += ` appliesTo { ${items.join(', ')} }`;
      }
      parts.push(s + ';');
    });
    // Shuffle declaration order a little: order must not matter.
    for (let i = parts.length - 1; i > 0; i--) {
      if (chance(0.3)) { const j = Math.floor(rnd() * (i + 1)); [parts[i], parts[j]] = [parts[j], parts[i]]; }
    }
    return parts.join('\n');
  }
  lastDecl = decl;
  const out = [];
  for (const d of decl) {
    if (d.ns === '') out.push(body(d, ''));
    else out.push(`${annotations('')}namespace ${d.ns} {\n${body(d, '  ')}\n}`);
  }
  return out.join('\n');
}

function mutate(text) {
  const edits = [
    (t, i) => t.slice(0, i) + t.slice(i + 1),
    (t, i) => t.slice(0, i) + pick([';', ',', '{', '}', '[', ']', ':', '<', '>', ' if ', ' in ', '"', '@', '?', '::']) + t.slice(i),
    (t, i) => t.slice(0, i) + pick([' entity X; ', ' type Long = Long; ', ' action read; ', ' entity __cedar; ']) + t.slice(i),
  ];
  const i = Math.floor(rnd() * text.length);
  return pick(edits)(text, i);
}

// A policy scope over the names a schema declares, as policy text for the
// oracle and as a structure for our side.
function genScope(decl) {
  const entityTypes = decl.flatMap((d) => d.entities.map((e) => (d.ns === '' ? e : `${d.ns}::${e}`)));
  const actions = decl.flatMap((d) => d.actions.map((a) => {
    const id = a.startsWith('"') ? JSON.parse(a.replace(/\\u\{a0\}/g, '\u00a0')) : a;
    return `${d.ns === '' ? '' : d.ns + '::'}Action::${JSON.stringify(id)}`;
  }));
  const uidOf = (t) => `${t}::"x"`;
  function entityScope(v) {
    const r = rnd();
    const t = pick(entityTypes);
    if (r < 0.3) return [{ op: 'All' }, v];
    if (r < 0.45) return [{ op: '==', entity: t }, `${v} == ${uidOf(t)}`];
    if (r < 0.7) return [{ op: 'in', entity: t }, `${v} in ${uidOf(t)}`];
    if (r < 0.85) return [{ op: 'is', type: t }, `${v} is ${t}`];
    const g = pick(entityTypes);
    return [{ op: 'is_in', type: t, entity: g }, `${v} is ${t} in ${uidOf(g)}`];
  }
  const [p, ptext] = entityScope('principal');
  const [r, rtext] = entityScope('resource');
  let a = { op: 'All' };
  let atext = 'action';
  if (actions.length && chance(0.7)) {
    if (chance(0.4)) {
      const u = pick(actions);
      a = { op: '==', uids: [u] };
      atext = `action == ${u}`;
    } else {
      const us = [...new Set(Array.from({ length: range(1, 2) }, () => pick(actions)))];
      a = { op: 'in', uids: us };
      atext = `action in [${us.join(', ')}]`;
    }
  }
  return { scope: { principal: p, action: a, resource: r }, policy: `permit(${ptext}, ${atext}, ${rtext});` };
}

const dir = path.join(__dirname, 'cases');
const random = [];
const envs = [];
for (let i = 0; i < 260; i++) {
  random.push({ id: `rand_${String(i).padStart(3, '0')}`, text: genSchema() });
  if (i < 150) envs.push({ id: `envs_${String(i).padStart(3, '0')}`, schema: random[i].text, ...genScope(lastDecl) });
}
fs.writeFileSync(path.join(dir, 'envs.jsonl'), envs.map((c) => JSON.stringify(c)).join('\n') + '\n');
fs.writeFileSync(path.join(dir, 'random.jsonl'), random.map((c) => JSON.stringify(c)).join('\n') + '\n');
const mutated = random.slice(0, 160).map((c, i) => ({ id: `mut_${String(i).padStart(3, '0')}`, text: mutate(c.text) }));
fs.writeFileSync(path.join(dir, 'mutated.jsonl'), mutated.map((c) => JSON.stringify(c)).join('\n') + '\n');
