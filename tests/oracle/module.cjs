// The end-to-end differential check, the official Cedar engine's half. For
// every policy set of module/sets.jsonl, with our lowered policies and
// augmented schema from module/lowered.jsonl:
//   - validation: the engine validates the lowered policies against the
//     augmented schema in strict mode; its error and warning messages
//     (sorted, as multisets) are what validate_policy must report;
//   - authorization: every request of the set, given as the four texts a
//     Python caller passes to authorize_request, is turned into a Cedar
//     request here, independently of our conversions (entity uid texts,
//     action texts, JSON inputs under `input`, numbers to Long or decimal,
//     null to "", the schema's action entities with their groups, bare
//     principal and resource entities), and decided by isAuthorized.
// module/golden.jsonl holds the answers; quorrel_module_oracle_test (ctest)
// and tests/python/test_module_oracle.py compare ours with them. Without
// --write the answers are checked against the engine; with it they are
// rewritten. Ends with "N passed, M failed"; exits non-zero on a failure.
'use strict';
const fs = require('fs');
const path = require('path');
const util = require('util');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const dir = path.join(__dirname, 'module');
const write = process.argv.includes('--write');
const readLines = (f) =>
  fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
const sortedTexts = (list) => [...list].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

// Escapes of a quoted entity id: \" \' \\ \n \r \t \0 and \u{hex}.
function unescape(text) {
  return text.replace(/\\(u\{([0-9a-fA-F]{1,6})\}|.)/gsu, (all, e, hex) => {
    if (hex !== undefined) return String.fromCodePoint(parseInt(hex, 16));
    const map = { '"': '"', "'": "'", '\\': '\\', n: '\n', r: '\r', t: '\t', 0: '\0' };
    if (!(e in map)) throw new Error(`escape ${all} not handled here`);
    return map[e];
  });
}

// The entity form of a principal or resource text: cut at the first `::"`;
// the rest must end with a double quote. Null when the text has none.
function entityForm(text) {
  const cut = text.indexOf('::"');
  if (cut < 0) return null;
  const rest = text.slice(cut + 3);
  if (rest.length === 0 || !rest.endsWith('"')) return null;
  return { type: text.slice(0, cut), id: unescape(rest.slice(0, -1)) };
}

// The action text: the id after the last "::", the type before it, or
// Action without one. The id is taken as written.
function actionUid(text) {
  const cut = text.lastIndexOf('::');
  return cut < 0 ? { type: 'Action', id: text } : { type: text.slice(0, cut), id: text.slice(cut + 2) };
}

// The text of a 64-bit float as the request reader writes it: shortest
// round-trip digits, plain notation for decimal exponents -5..15 with at least
// one fraction digit, else d.ddde±x.
function floatText(x) {
  const [mantissa, expText] = x.toExponential().split('e');
  const exp = Number(expText);
  const negative = mantissa.startsWith('-');
  const digits = mantissa.replace('-', '').replace('.', '');
  const sign = negative || Object.is(x, -0) ? '-' : '';
  if (exp < -5 || exp > 15) {
    return `${sign}${digits[0]}${digits.length > 1 ? '.' + digits.slice(1) : ''}e${exp < 0 ? '-' : '+'}${Math.abs(exp)}`;
  }
  let intPart;
  let frac;
  if (exp < 0) {
    intPart = '0';
    frac = '0'.repeat(-exp - 1) + digits;
  } else {
    const padded = digits.padEnd(exp + 1, '0');
    intPart = padded.slice(0, exp + 1);
    frac = padded.slice(exp + 1);
  }
  return `${sign}${intPart}.${frac || '0'}`;
}

const I64_MIN = -(2n ** 63n);
const I64_MAX = 2n ** 63n - 1n;
const U64_MAX = 2n ** 64n - 1n;
const NUM = '\u0000num';

// Reads a JSON input text keeping each number's own text (JSON.parse would
// round it), then converts it to the Cedar JSON the engine is given.
function readInput(text) {
  let out = '';
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (c === '-' || (c >= '0' && c <= '9')) {
      const m = /^-?\d+(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
      out += JSON.stringify({ [NUM]: m[0] });
      i += m[0].length;
    } else {
      out += c;
      i++;
    }
  }
  return JSON.parse(out);
}

function toCedar(v) {
  if (v === null) return '';
  if (Array.isArray(v)) return v.map(toCedar);
  if (typeof v !== 'object') return v;
  if (NUM in v) {
    const t = v[NUM];
    if (/^-?\d+$/.test(t)) {
      const n = BigInt(t);
      if (n >= I64_MIN && n <= I64_MAX) {
        // The engine takes numbers as JavaScript numbers.
        if (n > BigInt(Number.MAX_SAFE_INTEGER) || n < -BigInt(Number.MAX_SAFE_INTEGER)) {
          throw new Error(`the Long ${t} cannot be passed to the engine exactly`);
        }
        return Number(n);
      }
      if (n > I64_MAX && n <= U64_MAX) return { __extn: { fn: 'decimal', arg: t } };
    }
    return { __extn: { fn: 'decimal', arg: floatText(Number(t)) } };
  }
  const rec = {};
  for (const [k, x] of Object.entries(v)) rec[k] = toCedar(x);
  return rec;
}

// The schema's action entities with their groups.
function actionEntities(schemaText) {
  const parsed = cedar.schemaToJson(schemaText);
  if (parsed.type !== 'success') throw new Error(`schema: ${parsed.errors.map((e) => e.message).join('; ')}`);
  const out = [];
  for (const [ns, body] of Object.entries(parsed.json)) {
    const type = ns ? `${ns}::Action` : 'Action';
    for (const [id, action] of Object.entries(body.actions ?? {})) {
      const parents = (action.memberOf ?? []).map((m) => ({ type: m.type ?? type, id: m.id }));
      out.push({ uid: { type, id }, attrs: {}, parents });
    }
  }
  return out;
}

function decide(texts, staticPolicies, actions) {
  const [action, principalText, resourceText, inputJson] = texts;
  const principal = entityForm(principalText);
  if (!principal) return { decision: 'deny', refused: 'decision event has no principal in scope' };
  const resource = entityForm(resourceText);
  if (!resource) return { decision: 'deny', refused: 'decision event has no resource in scope' };
  const input = toCedar(readInput(inputJson));
  const context = Object.keys(input).length ? { input } : {};
  const entities = [{ uid: principal, attrs: {}, parents: [] }];
  if (resource.type !== principal.type || resource.id !== principal.id) entities.push({ uid: resource, attrs: {}, parents: [] });
  const r = cedar.isAuthorized({
    principal, action: actionUid(action), resource, context, policies: { staticPolicies }, entities: [...entities, ...actions],
  });
  if (r.type !== 'success') return { decision: 'deny', refused: r.errors.map((e) => e.message).join('; ') };
  const d = r.response.diagnostics;
  return {
    decision: r.response.decision,
    reason: sortedTexts(d.reason),
    errors: sortedTexts(d.errors.map((e) => `error while evaluating policy \`${e.policyId}\`: ${e.error.message}`)),
  };
}

function answer(set, low) {
  if (low.error !== undefined) throw new Error(`does not load: ${low.error}`);
  const staticPolicies = {};
  low.lowered.forEach((text, i) => {
    staticPolicies[`policy_${i}`] = text;
  });
  const out = { id: set.id, validation: { errors: [], warnings: [] } };
  if (low.lowered.length > 0) {
    const v = cedar.validate({ validationSettings: { mode: 'strict' }, schema: low.schema, policies: { staticPolicies } });
    if (v.type !== 'success') throw new Error(`validation failed: ${v.errors.map((e) => e.message).join('; ')}`);
    out.validation.errors = sortedTexts(v.validationErrors.map((e) => e.error.message));
    out.validation.warnings = sortedTexts(v.validationWarnings.map((e) => e.error.message));
  }
  if (set.requests) {
    const actions = actionEntities(low.schema);
    out.requests = set.requests.map((texts) => decide(texts, staticPolicies, actions));
  }
  return out;
}

const sets = readLines('sets.jsonl');
const lowered = new Map(readLines('lowered.jsonl').map((l) => [l.id, l]));
const golden = write ? [] : readLines('golden.jsonl');
const answers = [];
let passed = 0;
let failed = 0;
sets.forEach((set, i) => {
  let a;
  try {
    const low = lowered.get(set.id);
    if (!low) throw new Error('no lowered form (run quorrel_module_oracle_test with QUORREL_REGEN_GOLDENS=1)');
    a = answer(set, low);
  } catch (e) {
    failed++;
    console.log(`FAIL ${set.id}: ${e.message}`);
    return;
  }
  answers.push(a);
  if (write || util.isDeepStrictEqual(a, golden[i])) {
    passed++;
  } else {
    failed++;
    console.log(`FAIL ${set.id}:\n oracle ${JSON.stringify(a)}\n golden ${JSON.stringify(golden[i])}`);
  }
});
if (write && failed === 0) fs.writeFileSync(path.join(dir, 'golden.jsonl'), answers.map((a) => JSON.stringify(a)).join('\n') + '\n');
console.log(`module goldens: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
