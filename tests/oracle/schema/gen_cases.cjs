// Seeded generator of Cedar schema texts for the schema differential tests.
// Writes cases/random.jsonl (mostly valid schemas: namespaces, common types,
// entity hierarchies, enums, tags, actions with groups and contexts),
// cases/mutated.jsonl (the same texts with one random edit, for error parity),
// cases/tokens.jsonl (token-level edits: deletions, insertions, swaps, stray
// CRs, trailing commas, reserved words in every position) and
// cases/fragments.jsonl (JSON forms with missing, extra and invalid members;
// the JSON form of a random text is the oracle's, so this needs the oracle
// installed). Deterministic: rerunning it rewrites the same files.
'use strict';
const fs = require('fs');
const path = require('path');
const { mulberry32 } = require('../corpus_io.cjs');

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

// ---------------------------------------------------------------------------
// Token-level edits of the random texts.

// The tokens of a schema text, with their offsets (comments and white space
// dropped). Rough but sufficient: identifiers, numbers, strings, `::`, and
// single characters.
function tokenize(text) {
  const out = [];
  const re = /\/\/[^\n\r]*|\s+|[A-Za-z_][A-Za-z0-9_]*|[0-9]+|"(?:[^"\\]|\\.)*"|::|./gsu;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (/^\s/u.test(m[0]) || m[0].startsWith('//')) continue;
    out.push({ text: m[0], start: m.index, end: m.index + m[0].length });
  }
  return out;
}

const RESERVED = ['if', 'then', 'else', 'true', 'false', 'in', 'is', 'like', 'has', '__cedar', 'Action', 'Set', 'Long',
  'Record', 'Entity', 'Extension', 'EntityOrCommon', 'Bool', 'String', 'entity', 'action', 'type', 'namespace',
  'appliesTo', 'principal', 'resource', 'context', 'tags', 'enum'];
const INSERTS = [';', ',', '{', '}', '[', ']', ':', '::', '<', '>', '=', '?', '@', '(', ')', '"s"', '"', '0', '0x1',
  '\\u200b', '\u200b', '$', '#', '.', '-', '?x', '//c\r', '\r', 'if', 'in', '__cedar', 'Action', 'x'];

function tokenEdit(text) {
  const toks = tokenize(text);
  if (toks.length < 2) return text + ',';
  const i = Math.floor(rnd() * toks.length);
  const t = toks[i];
  const at = (pos, s) => text.slice(0, pos) + s + text.slice(pos);
  const r = rnd();
  if (r < 0.2) return text.slice(0, t.start) + text.slice(t.end); // deletion
  if (r < 0.4) return at(chance(0.5) ? t.start : t.end, ` ${pick(INSERTS)} `); // insertion
  if (r < 0.52) { // swap with the next token
    const u = toks[Math.min(i + 1, toks.length - 1)];
    if (u === t) return text.slice(0, t.start) + text.slice(t.end);
    return text.slice(0, t.start) + u.text + text.slice(t.end, u.start) + t.text + text.slice(u.end);
  }
  if (r < 0.62) { // a stray CR, alone or ending a comment
    return at(chance(0.5) ? t.start : t.end, pick(['\r', '//c\r', '\r\n', '//c\r//d\n']));
  }
  if (r < 0.75) { // a trailing comma before a closing bracket or brace
    const closers = toks.filter((x) => x.text === ']' || x.text === '}' || x.text === '>' || x.text === ';');
    const c = closers.length ? pick(closers) : t;
    return at(c.start, ',');
  }
  // a reserved word in place of an identifier
  const idents = toks.filter((x) => /^[A-Za-z_]/u.test(x.text));
  const c = idents.length ? pick(idents) : t;
  return text.slice(0, c.start) + pick(RESERVED) + text.slice(c.end);
}

const tokens = [];
for (let i = 0; i < 700; i++) {
  const base = random[i % random.length].text;
  tokens.push({ id: `tok_${String(i).padStart(3, '0')}`, text: tokenEdit(base) });
}
fs.writeFileSync(path.join(dir, 'tokens.jsonl'), tokens.map((c) => JSON.stringify(c)).join('\n') + '\n');

// ---------------------------------------------------------------------------
// JSON forms with missing, extra and invalid members.

let cedar = null;
try {
  cedar = require('@cedar-policy/cedar-wasm/nodejs');
} catch (e) {
  console.log('the oracle is not installed: cases/fragments.jsonl left as it is');
}

const BAD_NAMES = ['', 'A B', 'if', 'if::has', 'has::if', 'Long, b: String', ' A', 'A::', '::A', 'A::B', '__cedar::Long',
  '__cedar', 'é', 'a-b', 'A//c', 'Action', 'principal', '1'];
const BAD_VALUES = [null, 1, 1.5, true, 'x', [], {}, ['x'], { type: 'Long' }];
const EXTRA_KEYS = ['bogus', 'required', 'annotations', 'attributes', 'element', 'name', 'type', 'memberOf',
  'memberOfTypes', 'shape', 'tags', 'enum', 'appliesTo', 'context', 'principalTypes', 'resourceTypes', 'id',
  'additionalAttributes', 'commonTypes', 'entityTypes', 'actions'];

// Every object inside a JSON value, with its path of keys.
function objects(value, out = [], depth = 0) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    out.push({ obj: value, depth });
    for (const v of Object.values(value)) objects(v, out, depth + 1);
  } else if (Array.isArray(value)) {
    for (const v of value) objects(v, out, depth + 1);
  }
  return out;
}

function jsonEdit(json) {
  const all = objects(json).filter((o) => o.depth > 0);
  if (!all.length) return json;
  const { obj } = pick(all);
  const keys = Object.keys(obj);
  const r = rnd();
  if (r < 0.25 && keys.length) { // a missing member
    delete obj[pick(keys)];
  } else if (r < 0.45) { // an extra member
    obj[pick(EXTRA_KEYS)] = pick(BAD_VALUES);
  } else if (r < 0.65 && keys.length) { // a member of the wrong kind
    obj[pick(keys)] = pick(BAD_VALUES);
  } else if (r < 0.9) { // an invalid name where a name goes
    const named = keys.filter((k) => ['name', 'type', 'memberOfTypes', 'principalTypes', 'resourceTypes'].includes(k));
    if (named.length) {
      const k = pick(named);
      obj[k] = Array.isArray(obj[k]) ? [pick(BAD_NAMES)] : pick(BAD_NAMES);
    } else if (keys.length) {
      const k = pick(keys);
      const v = obj[k];
      delete obj[k];
      obj[pick(BAD_NAMES)] = v; // an invalid key (declared name, attribute, annotation)
    }
  } else { // an odd type object
    obj[keys.length ? pick(keys) : 'x'] = pick([
      { type: 'Extension', name: pick(['Long', 'ipadr', 'decimal', 'x', '__cedar::ipaddr']) },
      { type: 'Set' }, { type: 'Record' }, { type: 'Entity' }, { type: 'Set', element: { type: 'Set' } },
      { type: 'Record', attributes: {}, additionalAttributes: pick([true, false, 1]) },
      { type: 'Long', element: { type: 'Long' } },
    ]);
  }
  // Now and then the annotations of a declaration get an odd key.
  if (chance(0.1)) {
    const decl = pick(all).obj;
    decl.annotations = { [pick(['a("x") @b', 'a b', '', 'if', 'a::b', '__cedar', 'é', ' a', 'true'])]: pick(['v', null, 1]) };
  }
  return json;
}

if (cedar) {
  const fragments = [];
  for (let i = 0; fragments.length < 500; i++) {
    const r = cedar.schemaToJson(random[i % random.length].text);
    if (r.type !== 'success') continue;
    fragments.push({ id: `frag_${String(fragments.length).padStart(3, '0')}`, json: jsonEdit(r.json) });
  }
  fs.writeFileSync(path.join(dir, 'fragments.jsonl'), fragments.map((c) => JSON.stringify(c)).join('\n') + '\n');
}

// ---------------------------------------------------------------------------
// Reserved words in every name position, each followed by each kind of next
// token: whether Cedar reports the reserved word or the syntax error depends
// on that token.

const POSITIONS = ['entity {R}{B}', 'entity A, {R}{B}', 'type {R}{B}', 'entity A in {R}{B}', 'entity A in [{R}{B}',
  'entity A = { {R}{B}', 'entity A = { a: {R}{B}', 'entity A tags {R}{B}', 'type T = {R}{B}', 'type T = Set<{R}{B}',
  'action {R}{B}', 'action a in {R}{B}', 'action a in [{R}{B}', 'action a appliesTo { principal: {R}{B}',
  'action a appliesTo { context: {R}{B}', 'namespace {R}{B}', 'namespace A::{R}{B}', 'type T = A::{R}{B}',
  'action a in [A::{R}{B}'];
const WORDS = ['if', 'in', 'has', 'true', 'then', 'like', 'is', 'false', 'else'];
const NEXT = ['', ' [', ' (', ' {', ' }', ' ]', ' ::', ' ;', ' x', ' "s"', ' <', ' >', ' =', ' ?', ' :', ' ,', ' @', ' in',
  ' if', ' tags', ' enum', ' appliesTo', ' $'];
const reserved = [];
POSITIONS.forEach((p, i) => NEXT.forEach((b, j) => {
  const word = WORDS[(i + j) % WORDS.length];
  reserved.push({ id: `reserved_${reserved.length}`, text: p.replace('{R}', word).replace('{B}', b) });
}));
fs.writeFileSync(path.join(dir, 'reserved.jsonl'), reserved.map((c) => JSON.stringify(c)).join('\n') + '\n');
