// Writes the differential corpus (corpus/*.jsonl) from hand tables and a
// seeded random generator. Run it after editing the tables, then
// `npm run regen` to refresh the golden answers:
//   node make_corpus.cjs && node regen.cjs
//
// Policy cases are ESTs. Hand cases are written as Cedar text and turned into
// EST by the oracle once, here. Every EST is put in the form a policy built
// as a tree has (one `when` clause; `!=`, `>`, `>=` and `is ... in` spelled
// with the operators the tree holds), because that is what our layer builds
// and what the system prints.
'use strict';
const fs = require('fs');
const path = require('path');
const { writeJsonl, mulberry32 } = require('./corpus_io.cjs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

// ---------------------------------------------------------------------------
// Hand tables.

// Policy texts recorded from Cedar 4.13 (name, text).
const RECORDED = 
[
[
"noCond",
"permit(principal, action, resource);"
],
[
"trueCond",
"permit(principal, action, resource) when { true };"
],
[
"neg_lit",
"permit(principal, action, resource) when { (-5) == (-(5)) };"
],
[
"negVar",
"permit(principal, action, resource) when { (-(context.x)) == 1 };"
],
[
"notLe",
"permit(principal, action, resource) when { !(context.a <= 3) };"
],
[
"notEq",
"permit(principal, action, resource) when { !(principal == User::\"a\") };"
],
[
"andChain",
"permit(principal, action, resource) when { true && context.b && (!context.c) };"
],
[
"orAnd",
"permit(principal, action, resource) when { (true && false) || (false && true) };"
],
[
"arith",
"permit(principal, action, resource) when { (1 + (2 * 3)) == (1 - 2 - 3) };"
],
[
"arith2",
"permit(principal, action, resource) when { ((1 + 2) * 3) == (1 - (2 - 3)) };"
],
[
"hasChain",
"permit(principal, action, resource) when { (principal has a) && (principal.a has b) };"
],
[
"hasWeird",
"permit(principal, action, resource) when { context has \"a b\" };"
],
[
"getWeird",
"permit(principal, action, resource) when { context[\"a b\"] };"
],
[
"getKw",
"permit(principal, action, resource) when { context[\"if\"] };"
],
[
"isIn",
"permit(principal, action, resource) when { (resource is Ns::Photo) && (resource in Album::\"a\") };"
],
[
"like",
"permit(principal, action, resource) when { context.s like \"a*\\*\\\\\\\"\\n\\0é\\u{a0}\" };"
],
[
"strEsc",
"permit(principal, action, resource) when { context.s == \"a\\\"b\\\\c\\'d\\te\\nf\\0g\\u{a0}h\\u{2028}i\\u{200b}j\\u{e000}kéñ́ x\" };"
],
[
"strComb",
"permit(principal, action, resource) when { context.s == \"\\u{301}abc\" };"
],
[
"uidEsc",
"permit(principal, action, resource) when { principal == Ns::User::\"a\\\"b\\\\c\\'\\n\\u{a0}é\" };"
],
[
"ext",
"permit(principal, action, resource) when { ip(\"10.0.0.1\").isInRange(ip(\"10.0.0.0/8\")) && decimal(\"1.5\").lessThan(decimal(\"2.0\")) };"
],
[
"ext2",
"permit(principal, action, resource) when { duration(\"1d\").toDays() && datetime(\"2024-01-01\").offset(duration(\"1h\")) };"
],
[
"extNonLitRecv",
"permit(principal, action, resource) when { context.ip.isIpv4() };"
],
[
"setrec",
"permit(principal, action, resource) when { {a: [1, \"x\", A::\"b\"], b: 1, \"c d\": {}, \"if\": true} == [] };"
],
[
"contains",
"permit(principal, action, resource) when { [1].contains(1) && ([1].containsAll([]) && [].isEmpty()) };"
],
[
"tags",
"permit(principal, action, resource) when { principal.hasTag(\"t\") && (principal.getTag(\"t\") == 1) };"
],
[
"ite",
"permit(principal, action, resource) when { if true then 1 == 2 else false };"
],
[
"nestedIte",
"permit(principal, action, resource) when { (if true then true else false) && true };"
],
[
"getOnIte",
"permit(principal, action, resource) when { (if true then context else context).a };"
],
[
"methodOnBin",
"permit(principal, action, resource) when { (1 + 2).contains(1) };"
],
[
"notNot",
"permit(principal, action, resource) when { !(!true) };"
],
[
"negNeg",
"permit(principal, action, resource) when { (-(-(context))) == 1 };"
],
[
"inEq",
"permit(principal, action, resource) when { principal in [G::\"a\", G::\"b\"] };"
],
[
"cmpChain",
"permit(principal, action, resource) when { (1 < 2) < 3 };"
],
[
"eqEq",
"permit(principal, action, resource) when { (1 == 2) == false };"
],
[
"scopes1",
"permit(principal == User::\"alice\", action == Action::\"read\", resource in Album::\"a\") when { true };"
],
[
"scopes2",
"permit(principal is Ns::User, action in [Action::\"read\", Files::Action::\"w\\\"x\"], resource is Photo in Album::\"a\") when { true };"
],
[
"scopes3",
"permit(principal, action in [], resource) when { true };"
],
[
"scopes5",
"permit(principal, action in Action::\"one\", resource) when { true };"
],
[
"annots",
"@a(\"\")\n@b(\"x\\\"y\\n\")\n@id(\"é\\u{a0}\")\n@if(\"kw\")\npermit(principal, action, resource) when { true };"
],
[
"forbid",
"forbid(principal, action, resource) when { true };"
],
[
"negTop",
"permit(principal, action, resource) when { (-5) };"
],
[
"negSet",
"permit(principal, action, resource) when { [(-1), 2].contains((-3)) };"
],
[
"negRecv",
"permit(principal, action, resource) when { (-1).a };"
],
[
"notAnd",
"permit(principal, action, resource) when { !(true && context.a) };"
],
[
"notGet",
"permit(principal, action, resource) when { !context.a };"
],
[
"orTop",
"permit(principal, action, resource) when { true || context.a || (context || context) };"
],
[
"inRhsSet",
"permit(principal, action, resource) when { principal in (1 == 1) };"
],
[
"getOnNot",
"permit(principal, action, resource) when { (!context).a };"
],
[
"likeOnGet",
"permit(principal, action, resource) when { (1 + 2) like \"*\" };"
],
[
"isInBin",
"permit(principal, action, resource) when { principal is A in (1 + 2) };"
],
[
"eqHas",
"permit(principal, action, resource) when { (context has a) == (context like \"\") };"
],
[
"extArgBin",
"permit(principal, action, resource) when { decimal(\"a\" + \"b\") };"
],
[
"extRecvBin",
"permit(principal, action, resource) when { (\"a\" + \"b\").isIpv4() };"
],
[
"extRecvIte",
"permit(principal, action, resource) when { (if true then 1 else 2).lessThan(3) };"
]
];

// A lowered policy set as the system prints it, and further edge cases.
const EXTRA = [
  ['lowered1', '@id("p1")\npermit(principal is User, action in [Action::"read", Action::"list"], resource) when { context.policy_0__temporal_0 && (!(context.input.amount <= 100)) && (!principal.blocked) };'],
  ['lowered2', 'forbid(principal, action == Action::"read", resource) when { context.providers.policy_1_p_0 == "DE" };'],
  ['attrReserved', 'permit(principal, action, resource) when { context["then"] && context["__cedar"] && context.principal && context["a-b"] && context["1"] };'],
  ['hasReserved', 'permit(principal, action, resource) when { (context has "else") && (context has is_x) && (context has "__cedar") };'],
  ['recKeys', 'permit(principal, action, resource) when { {"\\u{301}x": 1, "x\\u{301}": 2, "": 3, "then": 4, "_": 5, "Z": 6, "a": 7} == {} };'],
  ['likeAll', 'permit(principal, action, resource) when { context.s like "*\\**\\\\\\"\\t\\u{301}\\u{200b}é\\u{10ffff}" };'],
  ['uidNs', 'permit(principal in A::B::C::"\\u{301}\\0", action == A::Action::"\\u{7f}", resource is A::B in A::R::"") when { A::B::"x" in [A::B::"y"] };'],
  ['annotEsc', '@z("\\u{301}")\n@_a("\\t\\u{a0}😀")\n@Z("")\npermit(principal, action, resource) when { true };'],
  ['negChain', 'permit(principal, action, resource) when { -(-(-(1))) == (-1) - (-2) * (-3) };'],
  ['mulChain', 'permit(principal, action, resource) when { 1 * 2 * 3 + 4 * (5 * 6) - (7 - 8) };'],
  ['cmpMix', 'permit(principal, action, resource) when { (1 < 2) == (2 <= 3) && (principal in resource) in [] };'],
  ['notNe', 'permit(principal, action, resource) when { principal != resource && 1 > 2 && 3 >= 4 };'],
  ['isInExpr', 'permit(principal, action, resource) when { principal is A::B in resource };'],
  ['whenUnless', 'permit(principal, action, resource) when { true } unless { false } when { context.a };'],
  ['unlessOnly', 'forbid(principal, action, resource) unless { context.a || context.b };'],
  ['actionOne', 'permit(principal, action in [Action::"only"], resource) when { true };'],
  ['actionThree', 'permit(principal, action in [A::Action::"1", B::Action::"2", Action::"3"], resource) when { true };'],
  ['extAll', 'permit(principal, action, resource) when { datetime("2024-01-01").durationSince(datetime("2023-01-01")).toHours() == decimal("1.0").greaterThanOrEqual(decimal("2.0")) && ip("::1").isLoopback() && ip("224.0.0.1").isMulticast() && ip("::1").isIpv6() && decimal("1.0").lessThanOrEqual(decimal("1.0")) && decimal("1.0").greaterThan(decimal("1.0")) };'],
  ['extTime', 'permit(principal, action, resource) when { datetime("2024-01-01").toDate().toTime().toMilliseconds() + duration("1h").toSeconds() + duration("1m").toMinutes() > 0 };'],
  ['methodsOnExpr', 'permit(principal, action, resource) when { (if context.a then [1] else []).containsAny([1]) && (context.s like "x").hasTag("y") && ({a: 1}.a).getTag("t") };'],
  ['isOnGet', 'permit(principal, action, resource) when { context.user is User && (context has a) is B && !(principal is C) };'],
  ['deepIf', 'permit(principal, action, resource) when { if if true then false else true then if false then 1 else 2 else -(3) };'],
  ['strings', 'permit(principal, action, resource) when { ["", "\\u{0}", "\\\'", "a\\u{301}", "\\u{e0000}", "\\u{ffff}", "\\u{fffd}", "😀", "\\u{1f3fb}x"] == [] };'],
  ['getChain', 'permit(principal, action, resource) when { context.a.b["c d"].e.isEmpty() };'],
  ['setOps', 'permit(principal, action, resource) when { [[], [[]], {}].contains({}) && [].containsAll([1, 2]) };'],
  ['forbidAll', 'forbid(principal == User::"alice", action, resource == Photo::"x");'],
];

// Texts whose id, name and uid refusals are compared (as schema names).
const ID_TEXTS = ['A', '_', '_1', 'principal', 'permit', 'when', '__cedar', 'if', 'true', 'false', 'then', 'else', 'in',
  'is', 'like', 'has', '1a', '1', '', 'é', 'A::B', 'A B', 'a-b', '@', '|', 'A(', ' A', 'A ', 'A//c', 'A::"b"', '?principal',
  'a\u0301', 'A\tB', 'A\u00a0', '"a"'];
const NAME_TEXTS = ['A', 'A::B::C', 'if', 'true', 'false', 'then', 'A::true', 'A::in', 'if::A', 'true::A', 'if A', 'false::',
  '1', 'A B', 'A::', '::A', 'A::B::', ' A', 'A ', 'A :: B', 'A::__cedar', '__cedar', 'X::__cedar::Y', 'A::__cedar::if',
  'A//c', 'A::"b"', 'a-b', 'A::é', 'A::1', 'A::0x1', 'A::123abc', 'A::?principal', 'A::|', 'A::&', 'A::%', 'A::$',
  'A::?', 'A::..', 'A::!=', 'A::=', 'A::[', 'A:B', 'A:::B', 'A::::B', 'principal::context', 'A::\u00a0B',
  'if::has', 'has::if', 'A::if::has', 'true::A::false', 'A//c\r::B', 'A//c\n::B', 'A::B//c\r', '?x', 'A::?x', '?x::A',
  '0x1\u200b', 'A::0x1\u200b', '0 \u200b', 'A B \u200b', 'A::B $'];
const UID_TEXTS = ['User::"alice"', 'Ns::User::"a\\"b"', 'User::""', 'User :: "a"', 'User:://c\n"a"', 'A::B::C::"x\\u{301}"',
  'User::"a\\u{d800}"', 'User::"\\x41\\u{1F600}\\t"', 'User::"\\q"', 'User::"\\u{110000}"', 'User::"\\x80"',
  'User::"a\rb"', 'User::"\\u{4_1}"', 'User::"\\u{_41}"', 'User::"\\u41"', 'User::"\\*"', 'User::"ab\\u{301}"',
  'User::"\\u{301}"', 'User::"\\0\\\'"', 'Ns::if::"a"', '__cedar::"a"', 'A::__cedar::"a"',
  'User"a"', 'User "a"', 'A::B"a"', 'User//c\r::"a"', 'User::\r"a"', 'A//c\r::B::"a"', 'User::"a"//c\r',
  'A::?x::"a"', 'A::B::?x', 'A::0x1\u200b::"a"', 'A B::"a" \u200b'];

// Names and uids written with odd separators (comments ending at CR or LF,
// spaces, too few or too many colons), from a seeded generator.
function oddSeparatorTexts(seed, count, uid) {
  const rnd = mulberry32(seed);
  const pick = (xs) => xs[Math.floor(rnd() * xs.length)];
  // A uid is read by the oracle inside a policy scope, where a leading
  // keyword, number or operator starts an expression instead: uids keep to
  // plain names there.
  const FIRST = uid ? ['A', 'User', 'x_1', '_', '__cedar', 'Action'] : null;
  const SEGMENTS = ['A', 'User', 'x_1', '_', 'if', 'has', 'true', 'in', '__cedar', 'Action', 'principal', '1a', 'é',
    ...(uid ? [] : ['a-b'])];
  const SEPARATORS = ['::', '::', '::', ' :: ', '//c\r::', '//c\n::', '::\r', '::\t', '//\r//\n::', ':', ':::', '::::',
    '\r::', '::/\n', ...(uid ? [] : [' ', '', '.', '//c::'])];
  const IDS = ['"a"', '""', '"a\\"b"', '"\\u{301}"', '"x', '"\\q"'];
  const out = [];
  for (let i = 0; i < count; i++) {
    const n = 1 + Math.floor(rnd() * 3);
    let text = pick(FIRST ?? SEGMENTS);
    for (let k = 1; k < n; k++) text += pick(SEPARATORS) + pick(SEGMENTS);
    if (uid) text += pick(SEPARATORS) + pick(IDS);
    if (rnd() < 0.15) text = pick([' ', '//c\n', '\r']) + text;
    if (rnd() < 0.15) text += pick([' ', '//c', '//c\r', '\n', '::']);
    out.push(text);
  }
  return out;
}

// Strings whose printed form is compared.
const ESCAPE_STRINGS = [
  ['', 'a', 'a b', '"', '\'', '\\', '\t\n\r\0', '\u0001\u001f\u007f\u0080\u009f', '\u00a0\u00ad\u034f\u061c',
    '\u200b\u200d\u2028\u2029\u2060\ufeff', '\ue000\uf8ff\u{f0000}\u{10fffd}', '\u0378\u{e0000}\u{e0001}\u{10ffff}'],
  ['\u0301', '\u0301\u0301', 'a\u0301', '\u0903', 'x\u0903', '\u{1f3fb}', '\u200c', '\u200cx', '\u{e0100}', 'a\u{e0100}',
    '\u0300abc', 'ñ́', '😀', '\u{1f600}\u0301', '\u3000', '\u{1d173}', 'ٰ', '\u{11f00}', '\u{1e4ec}'],
];

// ---------------------------------------------------------------------------
// Tree form of an EST.

function treeExpr(e) {
  if (Array.isArray(e)) return e.map(treeExpr);
  if (!e || typeof e !== 'object') return e;
  const [key] = Object.keys(e);
  const v = e[key];
  const not = (x) => ({ '!': { arg: x } });
  switch (key) {
    case 'Value': case 'Var': case 'Slot': return e;
    case '!=': return not({ '==': { left: treeExpr(v.left), right: treeExpr(v.right) } });
    case '>': return not({ '<=': { left: treeExpr(v.left), right: treeExpr(v.right) } });
    case '>=': return not({ '<': { left: treeExpr(v.left), right: treeExpr(v.right) } });
    case 'is': {
      const left = treeExpr(v.left);
      const is = { is: { left, entity_type: v.entity_type } };
      if (!('in' in v)) return is;
      return { '&&': { left: is, right: { in: { left, right: treeExpr(v.in) } } } };
    }
    case 'like': return { like: { left: treeExpr(v.left), pattern: v.pattern } };
    case '.': case 'has': return { [key]: { left: treeExpr(v.left), attr: v.attr } };
    case 'Set': return { Set: v.map(treeExpr) };
    case 'Record': return { Record: Object.fromEntries(Object.entries(v).map(([k, x]) => [k, treeExpr(x)])) };
    default:
      if (Array.isArray(v)) return { [key]: v.map(treeExpr) };
      return { [key]: Object.fromEntries(Object.entries(v).map(([k, x]) => [k, treeExpr(x)])) };
  }
}

function treePolicy(est) {
  const out = { ...est };
  let body = null;
  for (const c of est.conditions) {
    const part = c.kind === 'unless' ? { '!': { arg: treeExpr(c.body) } } : treeExpr(c.body);
    body = body ? { '&&': { left: body, right: part } } : part;
  }
  out.conditions = [{ kind: 'when', body: body ?? { Value: true } }];
  const a = est.action;
  if (a.op === 'in' && a.entities && a.entities.length === 1) out.action = { op: 'in', entity: a.entities[0] };
  return out;
}

function textToEst(text) {
  const r = cedar.policyToJson(text);
  if (r.type !== 'success') throw new Error(`hand case does not parse: ${text}\n${JSON.stringify(r.errors)}`);
  return treePolicy(r.json);
}

// ---------------------------------------------------------------------------
// Seeded random policies.


function generator(seed) {
  const rnd = mulberry32(seed);
  const int = (n) => Math.floor(rnd() * n);
  const pick = (xs) => xs[int(xs.length)];
  const STRINGS = ['', 'a', 'a b', 'if', 'then', '__cedar', 'principal', '_x1', 'é', '\u0301x', 'x\u0301', '"\'\\',
    '\t\n\r\0', '\u00a0', '\u2028', '\u200b', '\ue000', '😀', '*', 'a*b', '1a', 'A::B', '\u{10ffff}', '\u007f', 'ñ́', 'Z'];
  const ATTRS = ['a', 'b', 'name', 'if', 'then', 'is', '__cedar', 'principal', 'a b', '', 'é', '\u0301', 'x1', '_'];
  const TYPES = ['User', 'Ns::User', 'A::B::C', 'Photo', '_T', 'context'];
  const LONGS = [0, 1, -1, 5, -5, 42, 9007199254740991, -9007199254740991, 1000000, -123456789];
  const uid = () => ({ type: pick(TYPES), id: pick(STRINGS) });
  const actionUid = () => ({ type: pick(['Action', 'Ns::Action', 'A::B::Action']), id: pick(STRINGS) });
  const str = () => (rnd() < 0.3 ? pick(STRINGS) + pick(STRINGS) : pick(STRINGS));
  const leaf = () => {
    switch (int(6)) {
      case 0: return { Value: rnd() < 0.5 };
      case 1: return { Value: rnd() < 0.7 ? pick(LONGS) : int(2000) - 1000 };
      case 2: return { Value: str() };
      case 3: return { Value: { __entity: uid() } };
      default: return { Var: pick(['principal', 'action', 'resource', 'context']) };
    }
  };
  const METHODS = ['lessThan', 'lessThanOrEqual', 'greaterThan', 'greaterThanOrEqual', 'isIpv4', 'isIpv6', 'isLoopback',
    'isMulticast', 'isInRange', 'offset', 'durationSince', 'toDate', 'toTime', 'toMilliseconds', 'toSeconds',
    'toMinutes', 'toHours', 'toDays'];
  const UNARY_METHODS = new Set(['isIpv4', 'isIpv6', 'isLoopback', 'isMulticast', 'toDate', 'toTime', 'toMilliseconds',
    'toSeconds', 'toMinutes', 'toHours', 'toDays']);
  const expr = (depth) => {
    if (depth <= 0 || rnd() < 0.2) return leaf();
    const sub = () => expr(depth - 1);
    const bin = (op) => ({ [op]: { left: sub(), right: sub() } });
    switch (int(19)) {
      case 0: return { '!': { arg: sub() } };
      case 1: return { neg: { arg: sub() } };
      case 2: return { isEmpty: { arg: sub() } };
      case 3: return bin(pick(['&&', '||']));
      case 4: return bin(pick(['&&', '||', '+', '-', '*']));
      case 5: { // left-nested chain of one operator
        const op = pick(['&&', '||', '+', '-', '*']);
        let e = sub();
        for (let i = 0, n = 2 + int(3); i < n; i++) e = { [op]: { left: e, right: sub() } };
        return e;
      }
      case 6: return bin(pick(['==', '<', '<=', 'in']));
      case 7: return bin(pick(['contains', 'containsAll', 'containsAny', 'getTag', 'hasTag']));
      case 8: return { '.': { left: sub(), attr: pick(ATTRS) } };
      case 9: return { has: { left: sub(), attr: pick(ATTRS) } };
      case 10: {
        const pattern = [];
        for (let i = 0, n = int(5); i < n; i++) {
          pattern.push(rnd() < 0.3 ? 'Wildcard' : { Literal: pick(['a', '*', '\\', '"', '\u0301', 'é', '\0', '\u00a0', '😀', ' ']) });
        }
        return { like: { left: sub(), pattern } };
      }
      case 11: return { is: { left: sub(), entity_type: pick(TYPES) } };
      case 12: return { 'if-then-else': { if: sub(), then: sub(), else: sub() } };
      case 13: return { Set: Array.from({ length: int(4) }, sub) };
      case 14: {
        const rec = {};
        for (let i = 0, n = int(4); i < n; i++) rec[pick(ATTRS)] = sub();
        return { Record: rec };
      }
      case 15: return { [pick(['decimal', 'ip', 'datetime', 'duration'])]: [rnd() < 0.7 ? { Value: str() } : sub()] };
      case 16: {
        const m = pick(METHODS);
        return { [m]: UNARY_METHODS.has(m) ? [sub()] : [sub(), sub()] };
      }
      case 17: return { '&&': { left: { is: { left: leaf(), entity_type: pick(TYPES) } }, right: { in: { left: leaf(), right: sub() } } } };
      default: return leaf();
    }
  };
  const ref = () => ({ entity: uid() });
  const entityScope = () => {
    switch (int(5)) {
      case 0: return { op: 'All' };
      case 1: return { op: '==', ...ref() };
      case 2: return { op: 'in', ...ref() };
      case 3: return { op: 'is', entity_type: pick(TYPES) };
      default: return { op: 'is', entity_type: pick(TYPES), in: ref() };
    }
  };
  const actionScope = () => {
    switch (int(4)) {
      case 0: return { op: 'All' };
      case 1: return { op: '==', entity: actionUid() };
      case 2: return { op: 'in', entity: actionUid() };
      default: {
        const n = pick([0, 2, 3]);
        return { op: 'in', entities: Array.from({ length: n }, actionUid) };
      }
    }
  };
  const policy = (depth = 4) => {
    const est = {
      effect: rnd() < 0.7 ? 'permit' : 'forbid',
      principal: entityScope(), action: actionScope(), resource: entityScope(),
      conditions: [{ kind: 'when', body: expr(depth) }],
    };
    if (rnd() < 0.4) {
      est.annotations = {};
      for (let i = 0, n = 1 + int(3); i < n; i++) est.annotations[pick(['id', 'if', 'a', 'Z', '_x', 'advice'])] = str();
    }
    return est;
  };
  return policy;
}

// ---------------------------------------------------------------------------

const dir = path.join(__dirname, 'corpus');
fs.mkdirSync(dir, { recursive: true });

const names = [];
ESCAPE_STRINGS.forEach((strings, i) => names.push({ id: `escape_${i}`, op: 'escape', strings }));
ID_TEXTS.forEach((text, i) => names.push({ id: `id_${i}`, op: 'check_id', text }));
NAME_TEXTS.forEach((text, i) => names.push({ id: `name_${i}`, op: 'check_name', text }));
UID_TEXTS.forEach((text, i) => names.push({ id: `uid_${i}`, op: 'parse_uid', text }));
oddSeparatorTexts(7, 120, false).forEach((text, i) => names.push({ id: `name_odd_${i}`, op: 'check_name', text }));
oddSeparatorTexts(11, 120, true).forEach((text, i) => names.push({ id: `uid_odd_${i}`, op: 'parse_uid', text }));
writeJsonl(path.join(dir, 'names.jsonl'), names);

const render = [...RECORDED, ...EXTRA].map(([name, text]) => ({ id: `render_${name}`, op: 'render_policy', est: textToEst(text) }));
writeJsonl(path.join(dir, 'render.jsonl'), render);

const next = generator(20261213);
const random = Array.from({ length: 320 }, (_, i) => ({ id: `random_${i}`, op: 'render_policy', est: next() }));
// A few deep trees, for parenthesisation far from the top.
const deep = Array.from({ length: 30 }, (_, i) => ({ id: `random_deep_${i}`, op: 'render_policy', est: next(9) }));
// Longs at and past the edges of the range (as JavaScript numbers).
const longs = [2 ** 53, 2 ** 63, 2 ** 64, -(2 ** 53), 1.5, -0.5, 1e300].map((v, i) => ({
  id: `random_long_${i}`, op: 'render_policy',
  est: { effect: 'permit', principal: { op: 'All' }, action: { op: 'All' }, resource: { op: 'All' },
    conditions: [{ kind: 'when', body: { '==': { left: { Value: v }, right: { Value: 1 } } } }] },
}));
writeJsonl(path.join(dir, 'render_random.jsonl'), [...random, ...deep, ...longs]);

console.log(`${names.length} name cases, ${render.length} hand policies, ${random.length + deep.length} random policies`);
