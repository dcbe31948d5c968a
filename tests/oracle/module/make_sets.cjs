// Writes sets.jsonl: the policy sets of the end-to-end differential check,
// one JSON object per line: {id, schema, event_schema?, policies, requests?}. `policies` is
// the policy text as a user writes it, `schema` the service's Cedar schema,
// `event_schema` an event schema in place of the built-in one.
// `requests` (only for sets without temporal conditions, whose decisions the
// Cedar engine alone can make) lists [action, principal, resource,
// input_json] exactly as a Python caller passes them to authorize_request.
//
//   node tests/oracle/module/make_sets.cjs
'use strict';
const fs = require('fs');
const path = require('path');

const DOCS = String.raw`
entity Group;
entity User in [Group] = { level: Long, dept: String };
entity Doc = { owner: User, public: Bool };
action read, write, delete appliesTo {
  principal: User,
  resource: Doc,
  context: { input: { n: Long, s: String, rate: decimal, flags: Set<Long>, addr: String, flag: Bool, z: String, deep: { k: Long, m?: Set<String> } } }
};
`;

const GROUPS = String.raw`
entity User;
entity Doc;
action readish;
action read, list in [readish] appliesTo { principal: User, resource: Doc };
action write appliesTo { principal: User, resource: Doc };
`;

const PHOTO = String.raw`
namespace Photo {
  entity User;
  entity Album;
  entity Photo in [Album];
  action view, edit appliesTo { principal: User, resource: [Photo, Album], context: { input: { n: Long } } };
}
`;

const R = (action, principal, resource, input = '{}') => [action, principal, resource, input];
const read = (who, input = '{}', doc = 'Doc::"d"') => R('Action::read', `User::"${who}"`, doc, input);
const act = (action, input = '{}', who = 'alice') => R(`Action::${action}`, `User::"${who}"`, 'Doc::"d"', input);

const sets = [
  {
    id: 'allow_and_forbid',
    schema: DOCS,
    policies: String.raw`
permit(principal, action == Action::"read", resource);
forbid(principal == User::"mallory", action, resource);
`,
    requests: [read('alice'), read('mallory'), act('write'), act('delete', '{}', 'bob')],
  },
  {
    id: 'scope_forms',
    schema: DOCS,
    policies: String.raw`
permit(principal == User::"alice", action in [Action::"read", Action::"write"], resource == Doc::"d1");
permit(principal in Group::"staff", action, resource);
permit(principal is User, action == Action::"delete", resource is Doc);
forbid(principal, action, resource in Doc::"secret");
`,
    requests: [
      read('alice', '{}', 'Doc::"d1"'), read('alice', '{}', 'Doc::"d2"'), act('write', '{}', 'alice'),
      R('Action::write', 'User::"alice"', 'Doc::"d1"'), R('Action::read', 'Group::"staff"', 'Doc::"d"'),
      act('delete', '{}', 'zed'), R('Action::delete', 'User::"zed"', 'Doc::"secret"'),
      R('Action::delete', 'Group::"g"', 'Doc::"d"'),
    ],
  },
  {
    id: 'context_conditions',
    schema: DOCS,
    policies: String.raw`
permit(principal, action == Action::"read", resource) when { context.input.n > 3 && context.input.s like "ab*" };
forbid(principal, action, resource) when { context.input has flags && context.input.flags.contains(7) };
`,
    requests: [
      read('a', '{"n":5,"s":"abc"}'), read('a', '{"n":2,"s":"abc"}'), read('a', '{"n":5,"s":"xabc"}'),
      read('a', '{"n":5,"s":"abc","flags":[1,7]}'), read('a', '{"n":5,"s":"abc","flags":[]}'), read('a'),
      read('a', '{"n":"x","s":"abc"}'), read('a', '{"s":"abc","n":4,"n":3}'),
    ],
  },
  {
    id: 'decimals',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input.rate.lessThan(decimal("2.5")) };
permit(principal, action, resource) when { context.input.rate == decimal("1.0") };
forbid(principal, action, resource) when { context.input.rate.greaterThanOrEqual(decimal("1000.0001")) };
`,
    requests: [
      read('a', '{"rate":1.5}'), read('a', '{"rate":1.0}'), read('a', '{"rate":1}'), read('a', '{"rate":2.5e0}'),
      read('a', '{"rate":1e16}'), read('a', '{"rate":1.23456}'), read('a', '{"rate":9223372036854775808}'),
      read('a', '{"rate":-0.0}'), read('a', '{"rate":1000.0001}'), read('a', '{"rate":0.00001}'),
      read('a', '{"rate":123456789012345.5}'),
    ],
  },
  {
    id: 'ip_addresses',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { ip(context.input.addr).isInRange(ip("10.0.0.0/8")) };
permit(principal, action, resource) when { ip("127.0.0.1").isLoopback() && context.input.addr == "::1" };
`,
    requests: [
      read('a', '{"addr":"10.1.2.3"}'), read('a', '{"addr":"192.168.0.1"}'), read('a', '{"addr":"nope"}'),
      read('a', '{"addr":"::1"}'), read('a', '{"addr":"10.0.0.0/16"}'),
    ],
  },
  {
    id: 'arithmetic_overflow',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input.n * 2048 > 10 };
permit(principal, action, resource) when { context.input.n + 9223372036854775807 > 0 };
permit(principal, action, resource) when { -context.input.n == 5 };
`,
    requests: [
      read('a', '{"n":6}'), read('a', '{"n":9007199254740991}'), read('a', '{"n":-1}'), read('a', '{"n":-5}'),
      read('a', '{"n":1}'), read('a', '{"n":-9007199254740991}'),
    ],
  },
  {
    id: 'attributes_of_bare_entities',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { principal.level >= 2 };
permit(principal, action, resource) when { resource has owner && resource.owner == principal };
permit(principal, action == Action::"write", resource) unless { principal.dept == "x" };
`,
    requests: [read('a'), act('write'), act('delete')],
  },
  {
    id: 'if_sets_records',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { if context.input.n == 1 then context.input.s == "one" else context.input.flags.containsAll([1, 2]) };
permit(principal, action, resource) when { {a: context.input.n, b: "x"} == {a: 2, b: "x"} };
permit(principal, action, resource) when { [context.input.n, 2].containsAny([3]) && !(context.input.flags.isEmpty()) };
`,
    requests: [
      read('a', '{"n":1,"s":"one"}'), read('a', '{"n":2,"flags":[1,2,3]}'), read('a', '{"n":3,"flags":[1]}'),
      read('a', '{"n":1,"s":"two"}'), read('a', '{"n":3,"flags":[]}'), read('a', '{"n":2,"flags":[2,1,1]}'),
    ],
  },
  {
    id: 'action_groups',
    schema: GROUPS,
    policies: String.raw`
permit(principal, action in Action::"readish", resource);
forbid(principal == User::"guest", action == Action::"list", resource);
`,
    requests: [act('read'), act('list'), act('list', '{}', 'guest'), act('write'), act('readish'), act('other')],
  },
  {
    id: 'namespaced',
    schema: PHOTO,
    policies: String.raw`
permit(principal, action == Photo::Action::"view", resource in Photo::Album::"vacation");
permit(principal == Photo::User::"owner", action, resource) when { context.input.n < 3 };
`,
    requests: [
      R('Photo::Action::view', 'Photo::User::"a"', 'Photo::Album::"vacation"'),
      R('Photo::Action::view', 'Photo::User::"a"', 'Photo::Photo::"p1"'),
      R('Photo::Action::edit', 'Photo::User::"owner"', 'Photo::Photo::"p1"', '{"n":1}'),
      R('Photo::Action::edit', 'Photo::User::"owner"', 'Photo::Photo::"p1"', '{"n":5}'),
      R('Photo::Action::edit', 'Photo::User::"owner"', 'Photo::Photo::"p1"'),
      R('Action::view', 'Photo::User::"a"', 'Photo::Album::"vacation"'),
      R('view', 'Photo::User::"a"', 'Photo::Album::"vacation"'),
    ],
  },
  {
    id: 'strings_and_escapes',
    schema: DOCS,
    policies: String.raw`
permit(principal == User::"a\"b", action, resource);
permit(principal, action, resource) when { context.input.s like "*\*lit*" };
permit(principal == User::"ünï", action == Action::"read", resource);
permit(principal, action, resource) when { context.input.s == "tab\there" };
`,
    requests: [
      R('Action::read', String.raw`User::"a\"b"`, 'Doc::"d"'), read('x', '{"s":"the *literal"}'),
      read('x', '{"s":"the literal"}'), read('ünï'), R('Action::"read"', 'User::"ünï"', 'Doc::"d"'),
      read('x', '{"s":"tab\\there"}'), read('x', '{"s":"\\u00fcn\\u00ef"}'),
    ],
  },
  {
    id: 'determining_policies',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource);
permit(principal, action == Action::"read", resource);
forbid(principal, action == Action::"delete", resource) unless { context.input.n == 42 };
forbid(principal, action == Action::"delete", resource) when { context.input.s == "no" };
`,
    requests: [
      read('a'), act('delete'), act('delete', '{"n":42}'), act('delete', '{"n":1}'),
      act('delete', '{"n":1,"s":"no"}'), act('delete', '{"n":42,"s":"no"}'),
    ],
  },
  {
    id: 'malformed_request_texts',
    schema: DOCS,
    policies: 'permit(principal, action, resource);',
    requests: [
      R('read', 'User::"a"', 'Doc::"d"'), R('Action::read', '1x::"a"', 'Doc::"d"'),
      R('Action::read', '::"a"', 'Doc::"d"'), R('Action::read', 'User::"a"', 'Doc::"d"::"e"'),
      R('Action::read', 'A::B::"x"', 'Doc::"d"'), R('1x::read', 'User::"a"', 'Doc::"d"'),
      R('Action::read', 'User::"a"', 'User::"a"'),
    ],
  },
  {
    id: 'long_boundaries',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input.n + -9223372036854775808 == -9223372036854775808 };
permit(principal, action, resource) when { context.input.n < -5 };
forbid(principal, action, resource) when { context.input.n * 1024 == 9223372036854774784 };
`,
    requests: [
      read('a', '{"n":0}'), read('a', '{"n":-0}'), read('a', '{"n":-1}'), read('a', '{"n":-6}'),
      read('a', '{"n":9007199254740991}'), read('a', '{"n":18446744073709551615}'),
      read('a', '{"n":-9223372036854775809}'), read('a', '{"n":-6,"n":9007199254740991}'),
    ],
  },
  {
    id: 'nulls_and_booleans',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input.flag };
permit(principal, action, resource) when { context.input.z == "" };
`,
    requests: [
      read('a', '{"flag":true}'), read('a', '{"flag":false}'), read('a', '{"z":null}'), read('a', '{"flag":null}'),
      read('a', '{"flag":true,"z":"q"}'),
    ],
  },
  {
    id: 'nested_input',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input.deep.k == 1 && context.input.deep has m };
permit(principal, action, resource) when { context.input.deep.m.contains("x") };
`,
    requests: [
      read('a', '{"deep":{"k":1,"m":[]}}'), read('a', '{"deep":{"k":1}}'), read('a', '{"deep":[1]}'),
      read('a', '{"deep":{"k":2,"m":["x","x"]}}'), read('a', '{"deep":{"k":1,"m":{"x":1}}}'),
    ],
  },
  {
    id: 'is_and_in_on_entities',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { principal is User && resource is Doc };
forbid(principal, action, resource is Doc) when { resource in principal || resource == Doc::"locked" };
permit(principal is Group in Group::"g", action, resource);
`,
    requests: [
      read('a'), R('Action::read', 'Group::"g"', 'Doc::"d"'), R('Action::read', 'User::"a"', 'Group::"g"'),
      read('a', '{}', 'Doc::"locked"'), R('Action::read', 'Doc::"d"', 'Doc::"d"'),
    ],
  },
  {
    id: 'cedar_macros',
    schema: DOCS,
    policies: String.raw`
def cedar big(?x) { ?x > 10 };
def cedar both(?a, ?b) { ?a && ?b };
permit(principal, action, resource) when { both(big(context.input.n), context.input.s != "no") };
`,
    requests: [read('a', '{"n":11,"s":"yes"}'), read('a', '{"n":11,"s":"no"}'), read('a', '{"n":10,"s":"yes"}')],
  },
  {
    id: 'annotations',
    schema: DOCS,
    policies: String.raw`
@id("first") @advice("read is open")
permit(principal, action == Action::"read", resource);
@id("second")
forbid(principal == User::"x", action, resource);
`,
    requests: [read('a'), read('x'), act('write')],
  },
  {
    id: 'record_keys_and_mixed_sets',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input has "a b" && context.input["a b"] == 1 };
permit(principal, action, resource) when { context.input["é"].contains("x") && context.input["é"].contains(true) };
permit(principal == User::"\u{e9}t\u{e9}", action, resource);
`,
    requests: [
      read('a', '{"a b":1}'), read('a', '{"a b":2}'), read('a', '{"é":[1,"x",true,"x"]}'),
      read('a', '{"\\u00e9":["x"]}'), R('Action::read', String.raw`User::"\u{e9}t\u{e9}"`, 'Doc::"d"'),
      R('Action::read', 'User::"été"', 'Doc::"d"'),
    ],
  },
  {
    id: 'datetime_duration_tags',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { datetime(context.input.s) > datetime("2024-01-01") };
permit(principal, action, resource) when { duration(context.input.s) < duration("1h") };
permit(principal, action, resource) when { principal.hasTag("x") };
forbid(principal, action, resource) when { datetime(context.input.s).offset(duration("-1d")).toDate() == datetime("2024-06-01") };
`,
    requests: [
      read('a', '{"s":"2024-06-02T12:00:00Z"}'), read('a', '{"s":"2023-12-31"}'), read('a', '{"s":"30m"}'),
      read('a', '{"s":"2h"}'), read('a', '{"s":"junk"}'),
    ],
  },
  { id: 'no_policies', schema: DOCS, policies: '', requests: [read('a'), act('write')] },
  // Sets made for validation findings; some temporal.
  {
    id: 'validation_type_errors',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { context.input.n == "x" };
permit(principal, action, resource) when { context.input.s + 1 > 2 };
permit(principal, action, resource) when { context.nope };
permit(principal in Nope::"x", action, resource);
permit(principal, action, resource) when { context.input.flags.contains("x") };
`,
    requests: [read('a', '{"n":1,"s":"s","flags":[1]}')],
  },
  {
    id: 'validation_warnings',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { principal is Doc };
permit(principal, action, resource) when { false };
permit(principal, action, resource) when { context.input.s == "a‮b" };
permit(principal == Doc::"d", action == Action::"read", resource);
`,
    requests: [read('a'), R('Action::read', 'Doc::"d"', 'Doc::"d"')],
  },
  {
    id: 'validation_extensions',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { decimal(context.input.s) > decimal("1.0") };
permit(principal, action, resource) when { ip("nope").isIpv4() };
permit(principal, action, resource) when { [].contains(1) };
permit(principal, action, resource) when { context.input.rate > decimal("1.5") };
`,
    requests: [read('a', '{"s":"2.0","rate":2.0}'), read('a', '{"s":"x","rate":1.0}')],
  },
  {
    id: 'validation_namespaced_actions',
    schema: PHOTO,
    policies: String.raw`
permit(principal, action == Action::"view", resource);
permit(principal is Photo::User, action == Photo::Action::"edit", resource is Photo::User);
permit(principal, action == Photo::Action::"view", resource) when { context.input.n has x };
`,
  },
  {
    id: 'validation_identifier_characters',
    schema: DOCS,
    policies: String.raw`
permit(principal == User::"a\u{a0}b", action == Action::"read", resource);
permit(principal, action, resource) when { context.input has "x\u{200b}" || resource == Doc::"caf\u{e9}" };
forbid(principal in Group::"\u{1f600}", action, resource) when { context.input.s == "a\u{a0}" && {"k\u{ad}": 1}["k\u{ad}"] == 1 };
permit(principal == User::"\u{a0}\u{202e}", action, resource) unless { principal == User::"a\u{430}" };
`,
    requests: [read('a\u00a0b'), read('bob', '{"s":"a\u00a0"}'), read('\u00a0\u202e')],
  },
  {
    id: 'temporal_clean',
    schema: DOCS,
    policies: String.raw`
forbid(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 5 } };
permit(principal, action == Action::"read", resource) when { context.input.n > 0 };
`,
  },
  {
    id: 'temporal_with_cedar_errors',
    schema: DOCS,
    policies: String.raw`
permit(principal, action, resource) when { temporal { count_within(1h, Action::"read"::request{}) > 2 } && context.input.bad == 1 };
forbid(principal, action == Action::"write", resource) when { temporal { formerly within 10m Action::"delete"::request{} } && principal.level == "x" };
permit(principal, action, resource) when { temporal { Action::"read"::request{} } || resource.public };
`,
  },
  {
    id: 'temporal_group_actions',
    schema: GROUPS,
    policies: String.raw`
forbid(principal, action in Action::"readish", resource) when { temporal { count_within(1h, Action::"list"::request{}) > 1 } };
permit(principal, action == Action::"write", resource) when { principal == resource };
`,
  },
  {
    id: 'temporal_own_event_schema',
    schema: DOCS,
    event_schema: String.raw`
decision event <A>::check {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
}

event <A>::audit {
    pin callerPrincipal: principalType(A) = principal,
    note: String,
}
`,
    policies: String.raw`
forbid(principal, action, resource) when { temporal { count_within(1h, Action::"read"::audit{}) > 3 } };
permit(principal, action == Action::"read", resource) when { context.input.n > 0 && context.missing };
`,
  },
];

const ids = new Set();
for (const s of sets) {
  if (ids.has(s.id)) throw new Error(`duplicate id ${s.id}`);
  ids.add(s.id);
  s.policies = s.policies.replace(/^\n/, '');
  s.schema = s.schema.replace(/^\n/, '');
  if (s.event_schema) s.event_schema = s.event_schema.replace(/^\n/, '');
}
fs.writeFileSync(path.join(__dirname, 'sets.jsonl'), sets.map((s) => JSON.stringify(s)).join('\n') + '\n');
console.log(`${sets.length} sets`);
