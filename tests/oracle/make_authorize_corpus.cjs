// Writes the authorization corpus (corpus/authorize_*.jsonl): hand tables of
// expressions per extension and operator, entity hierarchies, schema cases,
// and seeded random expression trees over random entity graphs. Policies are
// written as Cedar text and turned into EST by the oracle once, here; the
// random trees are built as EST directly. Then `node regen.cjs`.
//   node make_authorize_corpus.cjs && node regen.cjs
'use strict';
const path = require('path');
const { writeJsonl } = require('./corpus_io.cjs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

function est(text) {
  const r = cedar.policyToJson(text);
  if (r.type !== 'success') throw new Error(`${text}: ${r.errors.map((e) => e.message).join('; ')}`);
  return r.json;
}
const when = (body, effect = 'permit') => `${effect}(principal, action, resource) when { ${body} };`;
const uid = (type, id) => ({ type, id });

const ALICE = uid('User', 'alice');
const VIEW = uid('Action', 'view');
const DOC = uid('Doc', 'd');

// The base entity graph of the hand cases.
const BASE_ENTITIES = [
  { uid: ALICE, attrs: { age: 30, name: 'alice', tags: ['a', 'b'], rec: { x: 1, y: { z: 'deep' } }, ip: { __extn: { fn: 'ip', arg: '10.1.2.3' } }, amount: { __extn: { fn: 'decimal', arg: '12.50' } } },
    parents: [uid('Group', 'staff')], tags: { level: 3, color: 'red' } },
  { uid: uid('Group', 'staff'), attrs: {}, parents: [uid('Group', 'all')] },
  { uid: uid('Group', 'all'), attrs: { open: true }, parents: [] },
  { uid: DOC, attrs: { owner: { __entity: ALICE }, size: 10, labels: ['x'] }, parents: [uid('Folder', 'f')] },
  { uid: uid('Folder', 'f'), attrs: {}, parents: [uid('Folder', 'root')] },
  { uid: uid('User', 'bob'), attrs: {}, parents: [] },
  { uid: uid('User', 'tagonly'), attrs: {}, parents: [], tags: { a: 1 } },
];
const BASE_CONTEXT = { n: 5, s: 'hello', flag: true, list: [1, 2, 3], rec: { a: 1 }, neg: -9007199254740991, when: { __extn: { fn: 'datetime', arg: '2024-06-01T12:00:00Z' } } };

const cases = {};
function add(file, id, policies, extra = {}) {
  (cases[file] ??= []).push({
    id,
    op: 'authorize',
    policies: policies.map((p, i) => (typeof p === 'string' ? { id: `p${i}`, est: est(p) } : p)),
    principal: extra.principal ?? ALICE,
    action: extra.action ?? VIEW,
    resource: extra.resource ?? DOC,
    context: extra.context ?? BASE_CONTEXT,
    entities: extra.entities ?? BASE_ENTITIES,
    ...(extra.schema !== undefined ? { schema: extra.schema } : {}),
  });
}
// One case per expression: a permit on the expression.
function exprs(file, prefix, list) {
  list.forEach((e, i) => add(file, `${prefix}_${i}`, [when(e)]));
}
const q = (s) => JSON.stringify(s);

// ---------------------------------------------------------------------------
// Extensions.

const DECIMALS = ['1.0', '1.5', '1.50', '-0.5', '-0.50', '0.0001', '12.3456', '007.5', '922337203685477.5807',
  '-922337203685477.5808', '922337203685477.5808', '-922337203685477.5809', '1', '1.', '.5', '-.5', '+1.5',
  '1.23456', '1.2.3', '1e5', '', '-', 'abc', ' 1.0', '1.0 ', '99999999999999999999.0', '99999999999999999999.12345',
  '١.٠', '1.٠٠٠', '0.0', '-0.0', '1.2345a', '--1.0'];
exprs('authorize_decimal.jsonl', 'dec_ctor', DECIMALS.map((s) => `decimal(${q(s)}) == decimal(${q(s)})`));
const DEC_PAIRS = [['1.5', '1.50'], ['-0.5', '0.0'], ['1.0001', '1.0'], ['-922337203685477.5808', '922337203685477.5807'], ['2.0', '2.0']];
for (const m of ['lessThan', 'lessThanOrEqual', 'greaterThan', 'greaterThanOrEqual']) {
  exprs('authorize_decimal.jsonl', `dec_${m}`, DEC_PAIRS.map(([a, b]) => `decimal(${q(a)}).${m}(decimal(${q(b)}))`));
}
exprs('authorize_decimal.jsonl', 'dec_misc', [
  'decimal("1.50") == decimal("1.5")', 'decimal("1.0") == 1', 'decimal("1.0") < decimal("2.0")',
  'decimal("1.0").lessThan(1)', '"1.0".lessThan(decimal("1.0"))', 'decimal(1)', 'decimal("1", "2")', 'decimal()',
  'principal.amount.greaterThan(decimal("12.4999"))', 'principal.amount == decimal("12.5")',
  'decimal("1.0").isIpv4()', '[decimal("1.0"), decimal("1.00")].contains(decimal("1.000"))',
  'decimal("1.0") + 1', 'decimal("1.0").lessThan(decimal("x"))',
]);

const IPS = ['10.0.0.1', '10.0.0.1/32', '10.0.0.1/24', '0.0.0.0', '0.0.0.0/0', '255.255.255.255', '127.0.0.1',
  '127.1.2.3/9', '127.0.0.0/7', '224.1.2.3', '239.255.255.255/4', '::', '::1', '::1/127', 'ffff::1', 'FFFF::1',
  'ff02::1', '1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7::', '::/0', '0000::', '1::', 'fe80::1/64',
  '01.2.3.4', '1.2.3.04', '1.2.3', '1.2.3.4.', '1.2.3.256', ' 1.2.3.4', '1.2.3.4 ', '', '::ffff:1.2.3.4',
  '::1.2.3.4', '::1.2.3.4/200', '1:2:3:4:5:6:7:8:9', 'a::b::c', '12345::', '00000::', ':1::',
  '1:2:3:4:5:6:7:8::', '::1:2:3:4:5:6:7:8', '1::2:3:4:5:6:7:8', '::1%eth0', '1.2.3.4/33', '1.2.3.4/01',
  '1.2.3.4/', '1.2.3.4/-1', '1.2.3.4/+1', '1.2.3.4/1000', '1.2.3.4/ 1', '1.2.3.4/1a', '1.2.3.4/33.',
  '::1/129', '::1/0128', '::1/128/1', '1.2.3/24', '1.2.3/99', '1.2.3.4/1:2', 'a:b.c', '1.2.3.4/0', '::/128', '1.2.3.4/00'];
exprs('authorize_ipaddr.jsonl', 'ip_ctor', IPS.map((s) => `ip(${q(s)}) == ip(${q(s)})`));
const IP_METHODS = ['isIpv4', 'isIpv6', 'isLoopback', 'isMulticast'];
const IP_SAMPLE = ['10.0.0.1', '127.0.0.1', '127.1.2.3/9', '127.0.0.0/7', '224.1.2.3', '::1', '::1/127', 'ff02::1', 'fe80::1/64', '0.0.0.0/0'];
for (const m of IP_METHODS) exprs('authorize_ipaddr.jsonl', `ip_${m}`, IP_SAMPLE.map((s) => `ip(${q(s)}).${m}()`));
const RANGES = [['10.0.0.1', '10.0.0.0/8'], ['10.0.0.1/24', '10.0.0.0/8'], ['10.0.0.0/7', '10.0.0.0/8'],
  ['1.2.3.4/9', '1.2.3.4/8'], ['0.0.0.0/0', '::/0'], ['::/0', '::/0'], ['::1', '::/0'], ['11.0.0.1', '10.0.0.0/8'], ['10.0.0.1', '10.0.0.1']];
exprs('authorize_ipaddr.jsonl', 'ip_range', RANGES.map(([a, b]) => `ip(${q(a)}).isInRange(ip(${q(b)}))`));
exprs('authorize_ipaddr.jsonl', 'ip_misc', [
  'ip("10.0.0.1") == ip("10.0.0.1/32")', 'ip("10.0.0.1/24") == ip("10.0.0.0/24")', 'ip("::1") == ip("0::1")',
  'ip("1.2.3.4").isInRange(1)', 'ip(1)', 'ip("1.2.3.4", "x")', '"x".isIpv4()', 'principal.ip.isInRange(ip("10.0.0.0/8"))',
  'ip("1:2:3:4:5:6:7::") == ip("1:2:3:4:5:6:7:0")', 'ip("1.2.3.4") < ip("1.2.3.5")', 'ip("1.2.3.4").isIpv4(1)',
]);

const DATETIMES = ['2024-01-01', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00.000Z', '2024-01-01T01:00:00+0100',
  '2024-01-01T23:59:59-2359', '2024-02-29', '2023-02-29', '2024-02-30', '2024-13-01', '2024-00-10', '2024-01-00',
  '2024-04-31', '0000-01-01', '9999-12-31T23:59:59.999Z', '1969-12-31T23:59:59.999Z', '1970-01-01',
  '2024-1-01', '10000-01-01', '', 'x', '2024-01-01X', '2024-01-01T', '2024-01-01T1:00:00Z', '2024-01-01 00:00:00Z',
  '2024-01-01T25:00:00Z', '2024-01-01T00:60:00Z', '2024-01-01T00:00:60Z', '2024-01-01T25:00:00', '2024-01-01T00:00:00',
  '2024-01-01T00:00:00.1Z', '2024-01-01T00:00:00.12Z', '2024-01-01T23:00:00.', '2024-01-01T00:00:00+2400',
  '2024-01-01T00:00:00+0060', '2024-01-01T00:00:00+2399', '2024-01-01T00:00:00+01:00', '2024-01-01T00:00:00.000+2359',
  '2024-01-01T00:00:00.000-0001', '2024-01-01T00:00:00z', '2024-02-30T25:00:00Z', '2024-02-30T00:00:00', '2024-01-01T25:00:00+2500',
  '2024-01-01T00:00:00+0000', '2024-01-01T00:00:00Zjunk', '+024-01-01', '2024/01/01', '2024-01-01T00:00:00.000'];
exprs('authorize_datetime.jsonl', 'dt_ctor', DATETIMES.map((s) => `datetime(${q(s)}) == datetime(${q(s)})`));
exprs('authorize_datetime.jsonl', 'dt_misc', [
  'datetime("2024-01-01T01:00:00+0100") == datetime("2024-01-01")',
  'datetime("2024-01-01T23:59:59-2359") == datetime("2024-01-02T23:58:59Z")',
  'datetime("2024-01-01") < datetime("2024-01-02")', 'datetime("2024-01-02") <= datetime("2024-01-02")',
  'datetime("2024-01-01") < duration("1d")', 'duration("1d") < datetime("2024-01-01")', '"a" < datetime("2024-01-01")',
  'datetime("2024-01-01") == 1', 'datetime("2024-01-01").offset(duration("1d")) == datetime("2024-01-02")',
  'datetime("2024-01-01").offset(duration("-1ms")) == datetime("2023-12-31T23:59:59.999Z")',
  'datetime("2024-01-01").offset(duration("9223372036854775807ms"))',
  'datetime("2024-01-01").offset("1d")', '"x".offset(duration("1d"))',
  'datetime("2024-01-02").durationSince(datetime("2024-01-01")) == duration("1d")',
  'datetime("2024-01-01").durationSince(datetime("2024-01-02")) == duration("-1d")',
  'datetime("1970-01-01").offset(duration("-9223372036854775808ms")).durationSince(datetime("1970-01-02"))',
  'datetime("2024-01-01").durationSince(1)',
  'datetime("2024-06-01T12:34:56.789Z").toDate() == datetime("2024-06-01")',
  'datetime("1969-12-31T23:59:59.999Z").toDate() == datetime("1969-12-31")',
  'datetime("1970-01-01").offset(duration("-9223372036854775808ms")).toDate()',
  'datetime("1970-01-01").offset(duration("9223372036854775807ms")).toDate() == datetime("1970-01-01")',
  'datetime("2024-06-01T12:34:56.789Z").toTime() == duration("12h34m56s789ms")',
  'datetime("1969-12-31T23:59:59.999Z").toTime() == duration("23h59m59s999ms")',
  'datetime("1970-01-01").offset(duration("-9223372036854775808ms")).toTime().toMilliseconds() > 0',
  'context.when.toDate() == datetime("2024-06-01")', 'context.when > datetime("2024-01-01")',
  'datetime("2024-01-01").toDate(1)', 'datetime("2024-01-01").toTime() == duration("0ms")',
  'datetime("0000-01-01") < datetime("0001-01-01")', 'datetime("2024-01-01").offset(duration("1d")) > datetime("2024-01-01")',
  'datetime("2024-01-01") + 1', '[datetime("2024-01-01"), datetime("2024-01-01T00:00:00Z")].contains(datetime("2024-01-01"))',
]);

const DURATIONS = ['1d', '1h', '1m', '1s', '1ms', '1d2h3m4s5ms', '-1d', '-1ms', '0ms', '-0ms', '1d0ms', '86400s',
  '9223372036854775807ms', '-9223372036854775808ms', '9223372036854775808ms', '-9223372036854775809ms',
  '106751991167d', '106751991168d', '-106751991168d', '9223372036854775807d', '', '1', 'd', '-', '1h1d', '1d1d',
  '-1d-1h', '1.5h', '1D', '1 d', 'x', '1ms1s', '+1d', '1d2h3m4s5ms6ms', '01d', '2562047788015h', '2562047788016h',
  '153722867280912m', '9223372036854775s', '9223372036854776s', '1m1ms', '1h1s'];
exprs('authorize_duration.jsonl', 'dur_ctor', DURATIONS.map((s) => `duration(${q(s)}) == duration(${q(s)})`));
const DUR_CONV = ['toMilliseconds', 'toSeconds', 'toMinutes', 'toHours', 'toDays'];
const DUR_SAMPLE = [['-1ms', 0], ['1d2h3m4s5ms', 93784005], ['-25h', -1], ['59s999ms', 0], ['-9223372036854775808ms', 0], ['9223372036854775807ms', 0]];
for (const m of DUR_CONV) {
  exprs('authorize_duration.jsonl', `dur_${m}`, DUR_SAMPLE.map(([d]) => `duration(${q(d)}).${m}() == duration(${q(d)}).${m}() && (duration(${q(d)}).${m}() == 0 || duration(${q(d)}).${m}() == 1 || duration(${q(d)}).${m}() == -1 || duration(${q(d)}).${m}() == 93784005 || duration(${q(d)}).${m}() == 93784 || duration(${q(d)}).${m}() == 1563 || duration(${q(d)}).${m}() == 26)`));
}
exprs('authorize_duration.jsonl', 'dur_misc', [
  'duration("-1ms").toSeconds() == 0', 'duration("1d").toDays() == 1', 'duration("-25h").toDays() == -1',
  'duration("1d") < duration("25h")', 'duration("1d") < 1', '1 < duration("1d")', 'duration("1d") == duration("24h")',
  'duration("1d2h3m4s5ms").toMilliseconds() == 93784005', 'duration(1)', 'duration("1d").toDays(1)',
  'duration("1d").toHours() == 24', 'duration("-1d").toMinutes() == -1440', '"1d".toDays()',
]);

// ---------------------------------------------------------------------------
// Operators: type errors, overflows, short-circuits.

exprs('authorize_ops.jsonl', 'ops', [
  '1 + "a"', '"a" + 1', '"a" + "b"', '(9007199254740991 * 1024 + 1023) + 1', '-(9007199254740991 * 1024 + 1023) - 2',
  '(9007199254740991 * 1024 + 1023) * 2', '-(9007199254740991 * 1024 + 1023) * -2', '(9007199254740991 * 1024 + 1023) - -1', '-(-(9007199254740991 * 1024 + 1023) - 1)', '(-(9007199254740991 * 1024 + 1023) - 1) < 0', '-(-(9007199254740991 * 1024 + 1023)) > 0',
  'context.neg * 1024 * 1024 < 0', 'context.neg * 1024 * 1024 * 1024 * 1024', '1 < "a"', '"a" < 1', 'true < false', '"a" < "b"',
  'decimal("1.0") < "a"', '1 && true', 'true || 1', 'false && 1', '!1', 'if 1 then true else false',
  'if true then 1 else 2', 'if false then 1 else true', '"a" like "*" && 1', '[1] in [1]', '1 in User::"a"',
  'principal in 1', 'principal in [1]', 'principal in [principal, 1]', '{} in [1]', '1 in {}', '[1] in {}',
  '"a".contains(1)', '[1].containsAll(1)', '1.containsAll([1])', '[1].containsAny(1)', '1.isEmpty()',
  '[1].isEmpty() || [].isEmpty()', '{}.isEmpty()', '1 like "a"', '1.x', '1 has x', '1 is User', 'principal is User',
  'principal is Group', 'principal.getTag(1)', '1.getTag("a")', '{a:1}.getTag("a")', 'principal.hasTag(1)',
  '[1,2].contains(ip("1.2.3.4"))', '[1,2] + 1', '1 == "a" && 1', 'User::"x" in User::"x"', 'principal.rec.x + 1',
  '[1,2] == [2,1,1]', '{a:1,b:[1]} == {b:[1,1],a:1}', '[[1,2],[2,1]] == [[1,2]]', '[] == []', '{} == {}',
  '[1, "a", true].contains("a")', '[1,2,3].containsAll([3,1])', '[1,2,3].containsAny([4,5])',
  '2 * 3 + 4 == 10', '5 - 10 == -5', '-5 * -5 == 25', '3 <= 3', '!(3 < 3)', '3 >= 4', '4 > 3', '3 != 4',
  'context.n * context.n == 25', 'context.list.contains(2)', 'context.flag && !false',
  'context.s like "h*o"', 'context.s like "h*x"', '"a*b" like "a\\*b"', '"aXb" like "a\\*b"', '"" like "*"',
  '"" like ""', '"abc" like "*b*"', '"abc" like "a**c"', '"\\u{1F600}x" like "*x"', '"a\\nb" like "a*"',
  '"ab" like "a?"', '"*" like "\\*"', 'context.missing', 'context has missing', 'context.rec.a == 1',
  'context.rec.zz', 'context.zz', '{a:1,b:2,c:3,d:4,e:5}.zz', '{a:1,b:2,c:3,d:4,e:5,f:6}.zz', '{"a b":1,"q\\"":2}.zz',
  '{}.zz', 'if context.flag then context.n else "x"', 'if principal has age then principal.age > 18 else false',
  '(if true then [1] else 2).contains(1)', 'true && (1 + "a" == 2)', 'false && (1 + "a" == 2)',
  'true || (1 + "a" == 2)', 'false || (1 + "a" == 2)',
]);

// ---------------------------------------------------------------------------
// Entities: hierarchy, attributes, tags, missing entities.

exprs('authorize_entities.jsonl', 'ent', [
  'principal in Group::"staff"', 'principal in Group::"all"', 'principal in Group::"none"', 'principal in principal',
  'principal in [Group::"none", Group::"all"]', 'principal in []', 'resource in Folder::"root"', 'resource in Group::"all"',
  'Group::"staff" in Group::"all"', 'Group::"all" in Group::"staff"', 'User::"nobody" in User::"nobody"',
  'User::"nobody" in Group::"all"', 'User::"x" in [User::"y", User::"x"]', 'principal.age == 30', 'principal.zz',
  'principal.rec.zz', 'principal.rec.y.z == "deep"', 'principal.rec.y.zz', 'principal has age', 'principal has zz',
  'principal has rec && principal.rec has y && principal.rec.y has z', 'principal.rec.y has q', 'User::"bob".zz', 'User::"bob" has zz', 'User::"nobody".x',
  'User::"nobody" has x', 'principal.getTag("level") == 3', 'principal.getTag("zz")', 'principal.getTag("age")',
  'principal.level', 'principal.hasTag("color")', 'principal.hasTag("age")', 'User::"bob".getTag("zz")',
  'User::"nobody".getTag("zz")', 'User::"nobody".hasTag("zz")', 'resource.owner == principal',
  'resource.owner.name == "alice"', 'resource.owner in Group::"all"', 'principal.tags.contains("a")',
  'principal.tags.containsAll(["a","b"])', 'resource.labels.isEmpty()', 'Group::"all".open',
  'principal.ip.isIpv4()', 'principal.amount.lessThan(decimal("20.0"))', 'resource.size * 2 == 20',
  'User::"tagonly".a', 'User::"tagonly".getTag("b")', 'User::"bob".getTag("a")', 'principal in [1, "a"]',
  'principal in ["a", Group::"all"]', 'context.list.containsAll("x")', 'if "a" then 1 else 2', '{a: 1 + "x"} == {}',
  '[1, 2 + "x"].isEmpty()', 'decimal("1.0") == decimal("1.0").lessThan(decimal("2.0"))',
  'principal.getTag("color") like "r*"', 'resource.owner.getTag("level") == 3', 'resource.owner.zz',
  '[principal, resource] == [resource, principal]', 'principal.rec == {y: {z: "deep"}, x: 1}',
  'principal.tags == ["b", "a", "a"]', '{a: principal}.a.age', 'User::"alice" == principal && Action::"view" == action',
]);
// Scope constraints and several policies.
const scopes = [
  [when('true'), 'forbid(principal, action, resource) when { true };'],
  [when('true'), 'forbid(principal, action, resource) when { 1 + "a" };'],
  ['forbid(principal, action, resource) when { principal.zz };', when('true')],
  ['permit(principal == User::"alice", action, resource);', 'permit(principal == User::"bob", action, resource);'],
  ['permit(principal in Group::"all", action == Action::"view", resource in Folder::"root");'],
  ['permit(principal is User in Group::"staff", action in [Action::"edit", Action::"view"], resource is Doc);'],
  ['permit(principal is Group, action, resource);', 'forbid(principal, action == Action::"edit", resource);'],
  ['permit(principal, action, resource) unless { principal.age < 18 };'],
  ['permit(principal, action, resource) unless { principal.zz };'],
  [when('principal.age > 18') + ' ', 'forbid(principal, action, resource) unless { context.flag };'],
  [when('1 + "a"'), when('principal.zz'), when('context.n == 5')],
  [],
  ['forbid(principal, action, resource);'],
  [when('principal in Group::"all"'), 'permit(principal, action, resource) when { true } unless { false };'],
];
scopes.forEach((ps, i) => add('authorize_entities.jsonl', `scope_${i}`, ps));
// Requests whose entities are missing or odd.
add('authorize_entities.jsonl', 'noent_in', [when('principal in User::"x"')], { entities: [] });
add('authorize_entities.jsonl', 'noent_attr', [when('principal.x')], { entities: [] });
add('authorize_entities.jsonl', 'noent_has', [when('principal has x')], { entities: [] });
add('authorize_entities.jsonl', 'cycle', [when('principal in Group::"b"'), when('Group::"b" in User::"alice"')], {
  entities: [{ uid: ALICE, attrs: {}, parents: [uid('Group', 'a')] }, { uid: uid('Group', 'a'), attrs: {}, parents: [uid('Group', 'b')] },
    { uid: uid('Group', 'b'), attrs: {}, parents: [ALICE] }],
});
add('authorize_entities.jsonl', 'dup_same', [when('true')], { entities: [{ uid: ALICE, attrs: {}, parents: [] }, { uid: ALICE, attrs: {}, parents: [] }] });
add('authorize_entities.jsonl', 'dup_diff', [when('true')], { entities: [{ uid: ALICE, attrs: {}, parents: [] }, { uid: ALICE, attrs: { a: 1 }, parents: [] }] });
add('authorize_entities.jsonl', 'bad_attr_ext', [when('true')], { entities: [{ uid: ALICE, attrs: { d: { __extn: { fn: 'decimal', arg: '1.23456' } } }, parents: [] }] });
add('authorize_entities.jsonl', 'bad_ctx_ext', [when('true')], { context: { d: { __extn: { fn: 'ip', arg: '1.2.3' } } } });
add('authorize_entities.jsonl', 'deep_ctx', [when('context.d has a')], { context: { d: JSON.parse('{"a":'.repeat(50) + '1' + '}'.repeat(50)) } });
add('authorize_entities.jsonl', 'huge_set', [when('context.s.contains(4999) && !context.s.contains(5000)')], { context: { s: Array.from({ length: 5000 }, (_, i) => i) } });
add('authorize_entities.jsonl', 'ns_types', ['permit(principal is NS::User, action, resource) when { principal in NS::Group::"g" };'], {
  principal: uid('NS::User', 'u'), entities: [{ uid: uid('NS::User', 'u'), attrs: {}, parents: [uid('NS::Group', 'g')] }],
});
add('authorize_entities.jsonl', 'escaped_id', [when('principal == User::"a\\"b" && principal.zz')], {
  principal: uid('User', 'a"b'), entities: [{ uid: uid('User', 'a"b'), attrs: { k: 1 }, parents: [] }],
});

// ---------------------------------------------------------------------------
// Schema: entity conformance and decisions under a schema.

const SCHEMA = `
entity Group in [Group];
entity User in [Group] { name: String, age?: Long, emails: Set<String>, meta: { a: Long, b?: String }, ip?: ipaddr, amount?: decimal, boss?: User } tags String;
entity Doc { owner: User, level: Long };
entity Color enum ["red", "blue"];
entity Open { info: { a: Long } };
action read, write;
action readAll in [read];
action view in [readAll] appliesTo { principal: [User], resource: [Doc] };
action edit appliesTo { principal: [User], resource: [Doc], context: { reason: String } };
`;
const NS_SCHEMA = `namespace App { entity User; entity Doc in [Folder]; entity Folder; action view appliesTo { principal: [User], resource: [Doc] }; }`;
const goodUser = (id, extra = {}) => ({ uid: uid('User', id), attrs: { name: id, emails: [], meta: { a: 1 }, ...extra }, parents: [], tags: {} });
const goodDoc = { uid: DOC, attrs: { owner: { __entity: ALICE }, level: 2 }, parents: [] };
const schemaEntities = [
  ['ok', [goodUser('alice'), goodDoc]],
  ['ok_group', [{ ...goodUser('alice'), parents: [uid('Group', 'g')] }, { uid: uid('Group', 'g'), attrs: {}, parents: [uid('Group', 'h')] }, goodDoc]],
  ['ok_optional', [goodUser('alice', { age: 3, ip: { __extn: { fn: 'ip', arg: '1.2.3.4' } }, amount: { __extn: { fn: 'decimal', arg: '1.5' } }, boss: { __entity: uid('User', 'bob') } }), goodDoc]],
  ['ok_tags', [{ ...goodUser('alice'), tags: { t: 'x' } }, goodDoc]],
  ['ok_meta_b', [goodUser('alice', { meta: { a: 1, b: 'x' } }), goodDoc]],
  ['ok_enum', [goodUser('alice'), goodDoc, { uid: uid('Color', 'red'), attrs: {}, parents: [] }]],
  ['action_direct_parent_only', [goodUser('alice'), goodDoc, { uid: uid('Action', 'view'), attrs: {}, parents: [uid('Action', 'readAll')] }]],
  ['ok_action_same', [goodUser('alice'), goodDoc, { uid: uid('Action', 'view'), attrs: {}, parents: [uid('Action', 'readAll'), uid('Action', 'read')] }]],
  ['missing_attr', [{ uid: ALICE, attrs: { name: 'a', emails: [] }, parents: [] }, goodDoc]],
  ['extra_attr', [goodUser('alice', { zz: 1 }), goodDoc]],
  ['wrong_type', [goodUser('alice', { name: 1 }), goodDoc]],
  ['wrong_set_elem', [goodUser('alice', { emails: [1] }), goodDoc]],
  ['wrong_record_attr', [goodUser('alice', { meta: { a: 'x' } }), goodDoc]],
  ['extra_record_attr', [goodUser('alice', { meta: { a: 1, c: 2 } }), goodDoc]],
  ['missing_record_attr', [goodUser('alice', { meta: {} }), goodDoc]],
  ['wrong_ext', [goodUser('alice', { ip: { __extn: { fn: 'decimal', arg: '1.0' } } }), goodDoc]],
  ['wrong_entity_type', [goodUser('alice', { boss: { __entity: uid('Doc', 'x') } }), goodDoc]],
  ['wrong_parent', [{ ...goodUser('alice'), parents: [uid('Doc', 'd')] }, goodDoc]],
  ['undeclared_parent_type', [{ ...goodUser('alice'), parents: [uid('Nope', 'x')] }, goodDoc]],
  ['undeclared_type', [goodUser('alice'), goodDoc, { uid: uid('Nope', 'x'), attrs: {}, parents: [] }]],
  ['bad_enum', [goodUser('alice'), goodDoc, { uid: uid('Color', 'green'), attrs: {}, parents: [] }]],
  ['wrong_tag', [{ ...goodUser('alice'), tags: { t: 1 } }, goodDoc]],
  ['tags_not_allowed', [goodUser('alice'), { ...goodDoc, tags: { t: 'x' } }]],
  ['action_mismatch', [goodUser('alice'), goodDoc, { uid: uid('Action', 'view'), attrs: {}, parents: [] }]],
  ['action_undeclared', [goodUser('alice'), goodDoc, { uid: uid('Action', 'nope'), attrs: {}, parents: [] }]],
  ['doc_owner_wrong', [goodUser('alice'), { ...goodDoc, attrs: { owner: 'alice', level: 2 } }]],
  ['doc_level_missing', [goodUser('alice'), { ...goodDoc, attrs: { owner: { __entity: ALICE } } }]],
  ['open_record_extra', [goodUser('alice'), goodDoc, { uid: uid('Open', 'o'), attrs: { info: { a: 1, b: 2 } }, parents: [] }]],
  ['long_as_string', [goodUser('alice', { age: '3' }), goodDoc]],
  ['set_as_record', [goodUser('alice', { emails: {} }), goodDoc]],
  ['dup_diff', [goodUser('alice'), goodUser('alice', { age: 1 }), goodDoc]],
];
const schemaPolicies = [
  [when('principal.name == "alice"')],
  ['permit(principal, action in Action::"read", resource);'],
  ['permit(principal, action in Action::"readAll", resource);', 'forbid(principal, action == Action::"edit", resource);'],
  [when('principal has age && principal.age > 1')],
  [when('principal.getTag("t") == "x"')],
  [when('resource.owner == principal && resource.level > 1')],
];
let si = 0;
for (const [name, ents] of schemaEntities) {
  for (let pi = 0; pi < schemaPolicies.length; pi++) {
    add('authorize_schema.jsonl', `schema_${name}_${pi}`, schemaPolicies[pi], { schema: SCHEMA, entities: ents, context: {} });
    si++;
  }
}
// Decisions under the schema over the entity sets that conform.
const moreSchemaPolicies = [
  [when('principal in Group::"h"'), 'forbid(principal, action, resource) unless { principal has age };'],
  [when('principal.emails.isEmpty() && principal.meta.a == 1')],
  [when('principal.meta has b && principal.meta.b == "x"')],
  [when('principal.ip.isInRange(ip("1.0.0.0/8"))')],
  [when('principal.amount.greaterThan(decimal("1.0"))'), when('principal.boss.name == "bob"')],
  [when('principal.hasTag("t") && principal.getTag("t") like "*"')],
  ['permit(principal, action in [Action::"read", Action::"write"], resource is Doc);', when('resource.owner.meta.a > 0')],
  [when('Color::"red" in Color::"red" && !(Color::"red" in Color::"blue")')],
];
for (const [name, ents] of schemaEntities.filter(([n]) => n.startsWith('ok'))) {
  moreSchemaPolicies.forEach((ps, pi) => add('authorize_schema.jsonl', `schema_more_${name}_${pi}`, ps, { schema: SCHEMA, entities: ents, context: {} }));
}
for (const act of ['view', 'edit', 'read', 'readAll', 'write', 'nope']) {
  add('authorize_schema.jsonl', `schema_action_${act}`, ['permit(principal, action in Action::"read", resource);', 'permit(principal, action in [Action::"write"], resource);'],
    { schema: SCHEMA, entities: [goodUser('alice'), goodDoc], context: {}, action: uid('Action', act) });
}
add('authorize_schema.jsonl', 'schema_ns_ok', ['permit(principal, action == App::Action::"view", resource in App::Folder::"f");'], {
  schema: NS_SCHEMA, principal: uid('App::User', 'u'), action: uid('App::Action', 'view'), resource: uid('App::Doc', 'd'), context: {},
  entities: [{ uid: uid('App::User', 'u'), attrs: {}, parents: [] }, { uid: uid('App::Doc', 'd'), attrs: {}, parents: [uid('App::Folder', 'f')] }],
});
add('authorize_schema.jsonl', 'schema_ns_bad_parent', [when('true')], {
  schema: NS_SCHEMA, principal: uid('App::User', 'u'), action: uid('App::Action', 'view'), resource: uid('App::Doc', 'd'), context: {},
  entities: [{ uid: uid('App::User', 'u'), attrs: {}, parents: [uid('App::Folder', 'f')] }],
});

// ---------------------------------------------------------------------------
// Long hierarchies: chains of entities, of entity types and of actions, far
// longer than any hand case, kept below the lengths at which the oracle
// itself runs out of stack. They go in a file that sorts after every other:
// the oracle's hash order (which member of a cycle it names, for one) depends
// on how many maps the process made before, so cases placed earlier in the
// run would change the live answers of the recorded random cases.

function entityChain(n, { type = 'G', diamonds = false, top = [] } = {}) {
  return Array.from({ length: n + 1 }, (_, i) => {
    const parents = i < n ? [uid(type, `e${i + 1}`)] : top;
    if (diamonds && i + 2 <= n) parents.push(uid(type, `e${i + 2}`));
    return { uid: uid(type, `e${i}`), attrs: {}, parents };
  });
}
const E0 = uid('G', 'e0');
for (const [name, opts] of [['chain', {}], ['diamonds', { diamonds: true }], ['ghost_top', { top: [uid('G', 'ghost')] }]]) {
  const n = 2000;
  add('z_long_hierarchies.jsonl', `deep_${name}`, [
    when(`principal in G::"e${n}"`),
    when(`principal in G::"e${n / 2}" && !(G::"e${n}" in principal) && !(principal in G::"nope")`),
    when('principal in G::"ghost"', 'forbid'),
    when(`G::"e${n - 1}" in G::"e1"`, 'forbid'),
  ], { principal: E0, resource: uid('G', `e${n}`), context: {}, entities: entityChain(n, opts) });
}
const CHAIN_TYPES = 300;
const TYPE_CHAIN = [
  ...Array.from({ length: CHAIN_TYPES }, (_, i) => `entity T${i} in [T${i + 1}];`),
  `entity T${CHAIN_TYPES};`,
  ...Array.from({ length: 200 }, (_, i) => `action a${i} in [Action::"a${i + 1}"];`),
  `action a200 appliesTo { principal: [T0], resource: [T${CHAIN_TYPES}] };`,
].join('\n');
const typedChain = Array.from({ length: CHAIN_TYPES + 1 }, (_, i) => ({
  uid: uid(`T${i}`, 'x'), attrs: {}, parents: i < CHAIN_TYPES ? [uid(`T${i + 1}`, 'x')] : [],
}));
add('z_long_hierarchies.jsonl', 'deep_types', [
  `permit(principal in T${CHAIN_TYPES}::"x", action in Action::"a200", resource);`,
  'forbid(principal, action in Action::"a5", resource) when { !(principal in T1::"x") };',
], { schema: TYPE_CHAIN, principal: uid('T0', 'x'), action: uid('Action', 'a0'), resource: uid(`T${CHAIN_TYPES}`, 'x'), context: {}, entities: typedChain });
add('z_long_hierarchies.jsonl', 'deep_types_upward_parent', [when('true')], {
  schema: TYPE_CHAIN, principal: uid('T0', 'x'), action: uid('Action', 'a0'), resource: uid(`T${CHAIN_TYPES}`, 'x'), context: {},
  entities: [{ uid: uid('T7', 'x'), attrs: {}, parents: [uid('T3', 'x')] }],
});
add('z_long_hierarchies.jsonl', 'deep_types_skipping_parent', [when('principal in T250::"x"')], {
  schema: TYPE_CHAIN, principal: uid('T0', 'x'), action: uid('Action', 'a0'), resource: uid(`T${CHAIN_TYPES}`, 'x'), context: {},
  entities: [{ uid: uid('T0', 'x'), attrs: {}, parents: [uid('T250', 'x')] }],
});

// ---------------------------------------------------------------------------
// Random expression trees over random entity graphs (seeded).

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const R = rng(20261213);
const pick = (xs) => xs[Math.floor(R() * xs.length)];
const TYPES = ['User', 'Group', 'Doc'];
const IDS = ['a', 'b', 'c', 'd'];
const ATTRS = ['n', 's', 'b', 'set', 'rec', 'e', 'x'];
// JSON numbers stay within 2^53 (JavaScript's exact integers); products overflow.
const LONGS = [0, 1, -1, 7, 9007199254740991, -9007199254740991, 3037000500];
const STRS = ['', 'a', 'ab', 'a*b', 'xyz'];
const randUid = () => uid(pick(TYPES), pick(IDS));
function randJsonValue(depth) {
  const k = Math.floor(R() * (depth > 1 ? 4 : 7));
  switch (k) {
    case 0: return pick(LONGS);
    case 1: return pick(STRS);
    case 2: return R() < 0.5;
    case 3: return { __entity: randUid() };
    case 4: return Array.from({ length: Math.floor(R() * 3) }, () => randJsonValue(depth + 1));
    case 5: { const o = {}; for (let i = 0; i < Math.floor(R() * 3); i++) o[pick(ATTRS)] = randJsonValue(depth + 1); return o; }
    default: return { __extn: { fn: 'decimal', arg: pick(['1.0', '2.5', '-3.25']) } };
  }
}
// Parents point to later entities or to uids outside the set, so the graph
// is acyclic, except for one set in twenty, which may hold a cycle.
function randEntities() {
  const uids = [];
  const seen = new Set();
  for (let i = 0; i < 6; i++) {
    const u = randUid();
    const key = `${u.type}::${u.id}`;
    if (seen.has(key)) continue;
    seen.add(key);
    uids.push(u);
  }
  const cyclic = R() < 0.05;
  return uids.map((u, i) => {
    const attrs = {};
    for (let j = 0; j < Math.floor(R() * 4); j++) attrs[pick(ATTRS)] = randJsonValue(0);
    const tags = {};
    if (R() < 0.4) tags[pick(ATTRS)] = randJsonValue(0);
    const parents = [];
    for (let j = 0; j < Math.floor(R() * 3); j++) {
      const later = uids.slice(i + 1);
      const p = cyclic ? pick(uids) : later.length && R() < 0.7 ? pick(later) : randUid();
      if (!cyclic && uids.slice(0, i + 1).some((x) => x.type === p.type && x.id === p.id)) continue;
      parents.push(p);
    }
    return { uid: u, attrs, parents, tags };
  });
}
const V = (v) => ({ Value: v });
function randExpr(depth) {
  if (depth > 3 || R() < 0.2) {
    switch (Math.floor(R() * 6)) {
      case 0: return V(pick(LONGS));
      case 1: return V(pick(STRS));
      case 2: return V(R() < 0.5);
      case 3: return V({ __entity: randUid() });
      case 4: return { Var: pick(['principal', 'resource', 'context']) };
      default: return { Var: 'principal' };
    }
  }
  const d = depth + 1;
  const bin = (op) => ({ [op]: { left: randExpr(d), right: randExpr(d) } });
  switch (Math.floor(R() * 22)) {
    case 0: return bin('&&');
    case 1: return bin('||');
    case 2: return bin('==');
    case 3: return bin('!=');
    case 4: return bin('<');
    case 5: return bin('<=');
    case 6: return bin('+');
    case 7: return bin('-');
    case 8: return bin('*');
    case 9: return bin('in');
    case 10: return bin(pick(['contains', 'containsAll', 'containsAny']));
    case 11: return { '.': { left: randExpr(d), attr: pick(ATTRS) } };
    case 12: return { has: { left: randExpr(d), attr: pick(ATTRS) } };
    case 13: return { '!': { arg: randExpr(d) } };
    case 14: return { neg: { arg: randExpr(d) } };
    case 15: return { 'if-then-else': { if: randExpr(d), then: randExpr(d), else: randExpr(d) } };
    case 16: return { Set: Array.from({ length: Math.floor(R() * 3) }, () => randExpr(d)) };
    case 17: return { Record: Object.fromEntries(Array.from({ length: Math.floor(R() * 3) }, () => [pick(ATTRS), randExpr(d)])) };
    case 18: return { like: { left: randExpr(d), pattern: pick([['Wildcard'], [{ Literal: 'a' }, 'Wildcard'], [{ Literal: '*' }], []]) } };
    case 19: return { is: { left: randExpr(d), entity_type: pick(TYPES) } };
    case 20: return bin(pick(['getTag', 'hasTag']));
    default: return { isEmpty: { arg: randExpr(d) } };
  }
}
const policyEst = (effect, body) => ({ effect, principal: { op: 'All' }, action: { op: 'All' }, resource: { op: 'All' }, conditions: [{ kind: 'when', body }] });
for (let i = 0; i < 320; i++) {
  const entities = randEntities();
  const policies = [];
  const n = 1 + Math.floor(R() * 3);
  for (let j = 0; j < n; j++) policies.push({ id: `r${j}`, est: policyEst(R() < 0.7 ? 'permit' : 'forbid', randExpr(0)) });
  const ctx = {};
  for (let j = 0; j < Math.floor(R() * 4); j++) ctx[pick(ATTRS)] = randJsonValue(0);
  add('authorize_random.jsonl', `rand_${i}`, policies, {
    principal: R() < 0.8 ? entities[0].uid : randUid(), resource: randUid(), context: ctx, entities,
  });
}

for (const [file, rows] of Object.entries(cases)) {
  writeJsonl(path.join(__dirname, 'corpus', file), rows);
  console.log(`${file}: ${rows.length} cases`);
}
