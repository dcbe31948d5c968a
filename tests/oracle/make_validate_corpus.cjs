// Writes the corpus of the `validate` op: corpus/validate.jsonl (a table of
// hand-written policies, one or more message classes each) and
// corpus/validate_random.jsonl (seeded random well- and ill-typed
// expressions of depth up to 4 over three fixed schemas). Policies are
// written as Cedar text here and stored as the oracle's EST of that text.
//   node make_validate_corpus.cjs   (then npm run regen)
'use strict';
// Node 20's optimising compiler now and then aborts the process (a fatal
// error in V8's deoptimizer) part way through the many engine calls below;
// the generator runs itself again without it.
if (!process.execArgv.includes('--no-opt')) {
  const r = require('child_process').spawnSync(process.execPath, ['--no-opt', __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
const path = require('path');
const { writeJsonl } = require('./corpus_io.cjs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const SCHEMAS = {
  rich: `entity Group;
entity User in [Group] { name: String, age?: Long, mgr?: User, tags: Set<String>, addr: { street: String, zip?: Long }, ip: ipaddr, bal: decimal, since: datetime, ttl: duration, nums: Set<Long> } tags String;
entity Doc { owner: User, public: Bool, level: Long, readers: Set<User> };
entity Color enum ["red", "green"];
action view appliesTo { principal: [User], resource: [Doc], context: { a: Long, b?: String, r: { x?: Long }, ok: Bool, when: datetime } };
action edit in [view] appliesTo { principal: [User], resource: [Doc] };
action paint appliesTo { principal: [User], resource: [Color] };
namespace NS { entity Thing { n: Long }; action "do" appliesTo { principal: [Thing], resource: [Thing] }; }
`,
  org: `namespace Org {
  entity Team in [Team];
  entity Employee in [Team] { level: Long, manager?: Employee, email: String, roles: Set<String> };
  entity Folder in [Folder] { owner: Employee };
  entity File in [Folder] { owner: Employee, size: Long, labels?: Set<String> } tags Long;
  action read appliesTo { principal: [Employee, Team], resource: [File, Folder], context: { mfa: Bool, ip?: ipaddr } };
  action write appliesTo { principal: [Employee], resource: [File], context: { mfa: Bool } };
  action "admin-group";
  action del in ["admin-group"] appliesTo { principal: [Employee], resource: [File] };
}
`,
  lowered: `entity User { dept: String, risk?: Long };
entity Account { owner: User, limit: Long };
action withdraw appliesTo { principal: [User], resource: [Account], context: { policy_0__temporal_0: Bool, policy_0__temporal_1?: Bool, policy_1__provider_0: Long, amount: Long, input: { amount: Long, currency: String } } };
action deposit appliesTo { principal: [User], resource: [Account], context: { policy_0__temporal_0: Bool, amount: Long } };
action audit appliesTo { principal: [User], resource: [Account] };
`,
  tree: `entity Root;
entity Team in [Root];
entity User in [Team] { name: String, n?: Long, tags: Set<String>, ip: ipaddr } tags Long;
entity Doc in [Root] { owner: User, size: Long, note?: String };
entity Other;
action read appliesTo { principal: [User, Team], resource: [Doc], context: { k?: Long, s: String } };
action manage appliesTo { principal: [Team], resource: [Doc, Root] };
action group;
action sub in [group] appliesTo { principal: [User], resource: [Other] };
`,
};

const W = (body, head = 'principal, action, resource') => `permit(${head}) when { ${body} };`;
const V = 'principal, action == Action::"view", resource';

// [id, schema, policy texts]
const HAND = [
  // Short circuits and capabilities.
  ['true_or_ill', 'rich', [W('true || 1')]],
  ['false_and_ill', 'rich', [W('false && 1')]],
  ['if_true_skips_else', 'rich', [W('if true then principal.name == "a" else 1', V)]],
  ['if_false_skips_then', 'rich', [W('if false then 1 else principal.name == "a"', V)]],
  ['optional_no_has', 'rich', [W('principal.mgr.name == "a"', V)]],
  ['optional_with_has', 'rich', [W('principal has mgr && principal.mgr.name == "a"', V)]],
  ['optional_has_in_if', 'rich', [W('if principal has age then principal.age > 1 else false', V)]],
  ['optional_has_or_lost', 'rich', [W('(principal has age || true) && principal.age > 1', V)]],
  ['optional_has_or_both', 'rich', [W('(principal has age && principal.age > 1 || principal has age && principal.age < 0) && principal.age == 2', V)]],
  ['optional_not_has', 'rich', [W('!(principal has age) || principal.age > 1', V)]],
  ['optional_nested_record', 'rich', [W('principal.addr.zip > 1', V)]],
  ['optional_nested_record_has', 'rich', [W('principal.addr has zip && principal.addr.zip > 1', V)]],
  ['optional_context', 'rich', [W('context.b == "x"', V)]],
  ['optional_context_has', 'rich', [W('context has b && context.b == "x"', V)]],
  ['optional_context_record', 'rich', [W('context.r.x == 1', V)]],
  ['context_all_actions', 'rich', [W('context.a == 1')]],
  ['context_missing_suggest', 'rich', [W('context.aa == 1', V)]],
  ['attr_missing_suggest', 'rich', [W('principal.nme == "a"', V)]],
  ['attr_missing_record', 'rich', [W('principal.addr.stret == "a"', V)]],
  ['attr_on_literal_record', 'rich', [W('{a: 1}.b == 1')]],
  ['attr_on_action', 'rich', [W('action.foo == 1', V)]],
  ['attr_on_long', 'rich', [W('context.a.b == 1', V)]],
  ['attr_on_set', 'rich', [W('principal.tags.x == 1', V)]],
  ['attr_on_entity_literal', 'rich', [W('User::"a".name == "a" && User::"a".nope == 1')]],
  ['has_on_long', 'rich', [W('context.a has b', V)]],
  ['has_missing_is_false', 'rich', [W('principal has foo', V)]],
  ['has_context_missing_false', 'rich', [W('context has zz', V)]],
  // Tags.
  ['tag_without_has', 'rich', [W('principal.getTag("x") == "a"', V)]],
  ['tag_with_has', 'rich', [W('principal.hasTag("x") && principal.getTag("x") == "a"', V)]],
  ['tag_with_has_wrong_type', 'rich', [W('principal.hasTag("x") && principal.getTag("x") == 1', V)]],
  ['tag_on_untagged', 'rich', [W('resource.getTag("y") == 1', V)]],
  ['hastag_on_untagged_false', 'rich', [W('resource.hasTag("y")', V)]],
  ['tag_non_string_key', 'rich', [W('principal.getTag(1) == ""', V)]],
  ['tag_other_expr_guard', 'rich', [W('principal.hasTag("x") && principal.getTag("y") == "a"', V)]],
  ['tag_on_long', 'rich', [W('context.a.hasTag("x")', V)]],
  ['tag_long_values', 'org', [W('resource.hasTag("k") && resource.getTag("k") > 1', 'principal, action == Org::Action::"write", resource')]],
  // Sets.
  ['empty_set_eq', 'rich', [W('[] == principal.tags', V)]],
  ['empty_set_contains', 'rich', [W('principal.tags.containsAll([])', V)]],
  ['hetero_set', 'rich', [W('[1, "a"].contains(1)', V)]],
  ['hetero_set_three', 'rich', [W('[1, "a", true].contains(1)', V)]],
  ['hetero_set_entities', 'rich', [W('[principal, resource].contains(principal)', V)]],
  ['set_of_sets_hetero', 'rich', [W('[[1], ["a"]].isEmpty()', V)]],
  ['contains_wrong_elem', 'rich', [W('principal.tags.contains(1)', V)]],
  ['contains_on_string', 'rich', [W('principal.name.contains("a")', V)]],
  ['contains_on_long', 'rich', [W('context.a.contains(1)', V)]],
  ['containsall_wrong', 'rich', [W('principal.tags.containsAll([1])', V)]],
  ['containsany_non_set', 'rich', [W('principal.tags.containsAny(1)', V)]],
  ['containsany_string_arg', 'rich', [W('principal.tags.containsAny("a")', V)]],
  ['isempty_on_long', 'rich', [W('context.a.isEmpty()', V)]],
  ['isempty_on_string', 'rich', [W('principal.name.isEmpty()', V)]],
  ['set_entities_contains', 'rich', [W('resource.readers.contains(principal)', V)]],
  ['set_entities_contains_wrong', 'rich', [W('resource.readers.contains(resource)', V)]],
  // Equality.
  ['eq_long_string', 'rich', [W('principal.name == 1', V)]],
  ['eq_records_width', 'rich', [W('{a: 1} == {a: 1, b: 2}')]],
  ['eq_records_optionality', 'rich', [W('{zip: 1, street: "a"} == principal.addr', V)]],
  ['eq_record_entity', 'rich', [W('principal == principal.addr', V)]],
  ['eq_entities_disjoint', 'rich', [W('principal == resource', V)]],
  ['eq_sets', 'rich', [W('[1] == ["a"]')]],
  ['eq_bool_long', 'rich', [W('true == 1')]],
  ['neq_long_string', 'rich', [W('context.a != "x"', V)]],
  ['eq_ext_types', 'rich', [W('principal.ip == principal.bal', V)]],
  ['eq_literals_false', 'rich', [W('1 == 2')]],
  ['eq_type_order', 'rich', [W('[1] == {a: 1} || ip("1.1.1.1") == [1] || principal == ip("1.1.1.1") || ip("1.1.1.1") == {a: 1} || principal == [1]', V)]],
  ['hetero_set_four', 'rich', [W('[1, "a", true, principal] == [1]', V)]],
  ['eq_action_literal', 'rich', [W('action == Action::"edit"', 'principal, action in Action::"view", resource')]],
  ['eq_action_false', 'rich', [W('action == Action::"edit"', V)]],
  // Arithmetic and comparisons.
  ['add_sets', 'rich', [W('principal.tags + principal.tags', V)]],
  ['add_strings', 'rich', [W('principal.name + "a" == "b"', V)]],
  ['sub_sets', 'rich', [W('principal.nums - principal.nums == 1', V)]],
  ['mul_bool', 'rich', [W('context.a * true == 1', V)]],
  ['neg_string', 'rich', [W('-"a" == 1')]],
  ['not_long', 'rich', [W('!1')]],
  ['arith_result_not_bool', 'rich', [W('1 + 2')]],
  ['lt_ipaddr', 'rich', [W('principal.ip < principal.ip', V)]],
  ['lt_long_datetime', 'rich', [W('1 < datetime("2020-01-01")')]],
  ['lt_datetime_long', 'rich', [W('datetime("2020-01-01") < 1')]],
  ['lt_duration_datetime', 'rich', [W('duration("1h") < datetime("2020-01-01")')]],
  ['lt_datetimes', 'rich', [W('principal.since < context.when && principal.ttl >= duration("1h")', V)]],
  ['gt_strings', 'rich', [W('"a" > "b"')]],
  ['and_long', 'rich', [W('1 && "a"')]],
  ['or_long_both', 'rich', [W('context.a || context.b', V)]],
  ['if_cond_long', 'rich', [W('if 1 then true else false')]],
  ['if_branches', 'rich', [W('(if context.a == 1 then 1 else "a") == 1', V)]],
  ['if_branches_entities', 'rich', [W('(if context.ok then principal else resource) == principal', V)]],
  // in / is / like.
  ['in_rhs_long', 'rich', [W('principal in 1')]],
  ['in_lhs_long', 'rich', [W('1 in principal')]],
  ['in_lhs_string', 'rich', [W('"a" in principal')]],
  ['in_set_long', 'rich', [W('1 in [1]')]],
  ['in_rhs_set_long', 'rich', [W('principal in [1]')]],
  ['in_hierarchy_false', 'rich', [W('resource in User::"u"', V)]],
  ['in_hierarchy_group', 'rich', [W('principal in Group::"g"', V)]],
  ['in_entity_set', 'rich', [W('principal in [Group::"a", Group::"b"]', V)]],
  ['in_attr', 'rich', [W('principal in resource.owner', V)]],
  ['is_long', 'rich', [W('1 is User')]],
  ['is_record', 'rich', [W('principal.addr is User', V)]],
  ['is_false_impossible', 'rich', [W('principal is Doc', V)]],
  ['is_unknown', 'rich', [W('principal is Foo', V)]],
  ['like_long', 'rich', [W('1 like "a*"')]],
  ['like_ok', 'rich', [W('principal.name like "a*"', V)]],
  ['like_set', 'rich', [W('principal.tags like "a*"', V)]],
  // Extensions.
  ['decimal_digits', 'rich', [W('decimal("1.23456") == principal.bal', V)]],
  ['decimal_bad', 'rich', [W('decimal("1") == decimal("a.1")')]],
  ['decimal_range', 'rich', [W('decimal("99999999999999999.0") == decimal("-922337203685477.5808")')]],
  ['decimal_nonlit', 'rich', [W('decimal(context.b) == decimal("1.0")', V)]],
  ['decimal_long_arg', 'rich', [W('decimal(1) == decimal("1.0")')]],
  ['decimal_methods', 'rich', [W('principal.bal.lessThan(decimal("2.0")) && principal.bal.greaterThanOrEqual(1)', V)]],
  ['decimal_arity', 'rich', [W('principal.bal.lessThan(decimal("1.0"), 1)', V)]],
  ['ip_bad', 'rich', [W('ip("x") == ip("1.2.3.4/33") || ip("::1/129") == ip("01.2.3.4")')]],
  ['ip_ok', 'rich', [W('ip("::1").isLoopback() && ip("10.0.0.0/8").isInRange(ip("10.1.0.0/16")) && ip("::ffff:1.2.3.4").isIpv6()')]],
  ['ip_arity', 'rich', [W('ip("1.2.3.4", 1) == ip("1.2.3.4")')]],
  ['ip_method_arity', 'rich', [W('ip("1.1.1.1").isLoopback(1)')]],
  ['ip_method_wrong_arg', 'rich', [W('principal.ip.isInRange(1)', V)]],
  ['ip_method_on_string', 'rich', [W('principal.name.isIpv4()', V)]],
  ['datetime_bad', 'rich', [W('datetime("2020") == datetime("2020-13-01") || datetime("2020-01-01T25:00:00Z") == datetime("2020-01-01T00:00:00+2500")')]],
  ['datetime_ok', 'rich', [W('datetime("2024-02-29") < datetime("2024-02-29T12:00:00.123Z") && datetime("2020-01-01T00:00:00-0130").toDate() == datetime("2020-01-01")')]],
  ['datetime_feb', 'rich', [W('datetime("2023-02-29") == datetime("2023-02-28")')]],
  ['datetime_methods', 'rich', [W('principal.since.offset(principal.ttl) > context.when && context.when.durationSince(principal.since).toHours() > 1', V)]],
  ['datetime_method_wrong', 'rich', [W('principal.since.offset(1) == principal.since', V)]],
  ['duration_bad', 'rich', [W('duration("") == duration("1h1h") || duration("1m1h") == duration("99999999999999999999d")')]],
  ['duration_ok', 'rich', [W('duration("1d2h3m4s5ms") > duration("-1s") && duration("2h").toMinutes() == 120')]],
  ['duration_nonlit', 'rich', [W('duration(principal.name) == duration("1h")', V)]],
  // Scope checks.
  ['unknown_type_scope', 'rich', [W('true', 'principal == Usr::"a", action, resource')]],
  ['unknown_type_cond', 'rich', [W('Foo::"a" == principal && principal is Foo')]],
  ['unknown_action_scope', 'rich', [W('true', 'principal, action == Action::"vew", resource')]],
  ['unknown_action_cond', 'rich', [W('Action::"viw" == action')]],
  ['unknown_action_in_list', 'rich', [W('true', 'principal, action in [Action::"view", Action::"edt"], resource')]],
  ['unknown_ns_type', 'org', [W('true', 'principal == Org::Employe::"a", action, resource')]],
  ['enum_bad', 'rich', [W('true', 'principal, action == Action::"paint", resource == Color::"blue"')]],
  ['enum_ok', 'rich', [W('true', 'principal, action == Action::"paint", resource == Color::"red"')]],
  ['enum_cond', 'rich', [W('resource == Color::"pink" || resource == Color::"green"', 'principal, action == Action::"paint", resource')]],
  ['enum_in_set', 'rich', [W('resource in [Color::"red", Color::"x"]', 'principal, action == Action::"paint", resource')]],
  ['applicable_eq_group', 'rich', [W('true', 'principal == Group::"a", action == Action::"view", resource')]],
  ['applicable_eq_both', 'org', [W('true', 'principal == Org::Team::"t", action == Org::Action::"write", resource == Org::Folder::"f"')]],
  ['applicable_resource_eq', 'org', [W('true', 'principal, action == Org::Action::"write", resource == Org::Folder::"f"')]],
  ['applicable_is', 'rich', [W('true', 'principal is Group, action, resource')]],
  ['applicable_is_in', 'rich', [W('true', 'principal is Group in Group::"g", action, resource')]],
  ['applicable_in_ns', 'rich', [W('true', 'principal in Group::"g", action, resource in NS::Thing::"t"')]],
  ['applicable_group_action', 'org', [W('true', 'principal, action == Org::Action::"admin-group", resource')]],
  ['group_action_in', 'org', [W('principal.level > 1', 'principal, action in Org::Action::"admin-group", resource')]],
  ['action_in_mixed_ns', 'rich', [W('true', 'principal, action in [Action::"view", NS::Action::"do"], resource')]],
  ['action_in_list_context', 'rich', [W('context.a == 1', 'principal, action in [Action::"view", Action::"edit"], resource')]],
  ['impossible_false', 'rich', [W('false')]],
  ['impossible_and', 'rich', [W('principal in Group::"g" && resource in User::"u"', V)]],
  ['namespaced_action', 'rich', [W('principal.n > 1 && resource.n < 2', 'principal, action == NS::Action::"do", resource')]],
  ['namespaced_wrong_attr', 'rich', [W('principal.name == "a"', 'principal, action == NS::Action::"do", resource')]],
  ['org_principal_union', 'org', [W('principal.level > 1', 'principal, action == Org::Action::"read", resource')]],
  ['org_is_narrow', 'org', [W('principal is Org::Employee && principal.level > 1', 'principal, action == Org::Action::"read", resource')]],
  ['org_optional_manager', 'org', [W('principal.manager.level > 1', 'principal is Org::Employee, action, resource')]],
  ['org_context_ip', 'org', [W('context.ip.isLoopback()', 'principal, action == Org::Action::"read", resource')]],
  ['org_context_ip_has', 'org', [W('context has ip && context.ip.isLoopback() && context.mfa', 'principal, action == Org::Action::"read", resource')]],
  ['org_folder_in', 'org', [W('resource in Org::Folder::"root"', 'principal, action, resource')]],
  ['org_labels', 'org', [W('resource.labels.contains("x")', 'principal, action == Org::Action::"write", resource')]],
  ['org_owner_eq', 'org', [W('resource.owner == principal', 'principal, action, resource')]],
  // String lints; attribute names that are not identifiers.
  ['lint_bidi_string', 'rich', [W('"a\u202eb" == principal.name', V)]],
  ['lint_mixed_string', 'rich', [W('"p\u0430ypal" == principal.name && "\u4e00\u3042" == "\u4e00\u0430"', V)]],
  ['lint_single_scripts', 'rich', [W('"\u0430\u0431" == "caf\u00e9 1.0" && "\u4e00\u3042\u30a2" == "ab\u200b"', V)]],
  ['lint_pattern', 'rich', [W('principal.name like "p\u0430ypal*" && principal.name like "a\u202e"', V)]],
  ['lint_identifiers', 'rich', [W('context["p\u0430ypal"] == 1 && {"s\u0430x": 1, "q r": 2} has a && principal has "\u202ez"', V)]],
  ['lint_entity_ids', 'rich', [W('User::"\u00e9\u0430" == principal && User::"a b@c" == principal', 'principal == User::"\u202e", action, resource')]],
  ['attr_not_identifier', 'rich', [W('context["x y"] == 1 && principal.addr["a b"] == 2', V)]],
  // Several errors in one policy; several policies.
  ['two_errors', 'rich', [W('1 && "a"', V)]],
  ['two_policies', 'rich', [W('context.b == "x"', V), W('principal.age > 1', V)]],
  ['three_policies_mixed', 'rich', [W('true', V), W('false', V), W('1', V)]],
  // Shapes the lowering produces.
  ['lowered_temporal', 'lowered', [W('context.policy_0__temporal_0 && principal.dept == "x"', 'principal, action == Action::"withdraw", resource')]],
  ['lowered_temporal_optional', 'lowered', [W('context.policy_0__temporal_1 && context.amount > 1', 'principal, action == Action::"withdraw", resource')]],
  ['lowered_temporal_all_actions', 'lowered', [W('context.policy_0__temporal_0', 'principal, action in [Action::"withdraw", Action::"deposit"], resource')]],
  ['lowered_temporal_missing', 'lowered', [W('context.policy_0__temporal_0', 'principal, action in [Action::"withdraw", Action::"deposit", Action::"audit"], resource')]],
  ['lowered_provider', 'lowered', [W('context.policy_1__provider_0 > context.amount && context.input.currency == "USD"', 'principal, action == Action::"withdraw", resource')]],
  ['lowered_provider_wrong', 'lowered', [W('context.policy_1__provider_0 == "x" && context.input.amt > 1', 'principal, action == Action::"withdraw", resource')]],
  ['lowered_risk', 'lowered', [W('principal has risk && principal.risk < resource.limit', 'principal, action in [Action::"withdraw"], resource')]],
  ['lowered_risk_unguarded', 'lowered', [W('principal.risk < resource.limit && context.policy_0__temporal_0', 'principal, action in [Action::"withdraw", Action::"deposit"], resource')]],
  ['lowered_owner', 'lowered', [W('resource.owner == principal && context.policy_0__temporal_0', 'principal is User, action, resource is Account')]],
  // `is ... in` scopes: the `in` part narrows the applicable actions.
  ['isin_unreachable', 'tree', [W('true', 'principal, action == Action::"read", resource is Doc in Team::"t"'),
    W('true', 'principal, action == Action::"read", resource in Team::"t"'), W('true', 'principal is User in Other::"o", action, resource')]],
  ['isin_reachable', 'tree', [W('true', 'principal is User in Root::"r", action == Action::"read", resource is Doc in Root::"r"')]],
  // Templates: a slot after `==` has the variable's type, after `in` any type the variable may be in.
  ['template_eq_slots', 'rich', [W('principal.name == "a"', 'principal == ?principal, action == Action::"view", resource == ?resource')]],
  ['template_in_slots', 'tree', [W('principal in resource', 'principal in ?principal, action, resource in ?resource'),
    W('true', 'principal is User in ?principal, action, resource'), W('true', 'principal is Root in ?principal, action, resource')]],
  ['template_condition_errors', 'rich', [W('principal.nope == 1 && resource.owner == principal', 'principal == ?principal, action, resource in ?resource')]],
  // What a policy that already fails reports.
  ['has_after_failed_and', 'rich', [W('principal.nope == 1 && principal has age && principal.age == 1', V)]],
  ['has_after_failed_or', 'rich', [W('(principal.nope || principal has age) && principal.age == 1', V)]],
  ['tag_after_failed_and', 'tree', [W('context.s in principal && principal.hasTag("a") && principal.getTag("a") > 1', 'principal, action == Action::"read", resource')]],
  ['unknown_action_in_scope_list', 'tree', [W('resource.owner == principal', 'principal, action in [Action::"read", Action::"reads"], resource')]],
  ['unknown_action_in_scope_eq', 'tree', [W('resource.size > 1', 'principal, action == Action::"reads", resource')]],
  ['unknown_action_in_principal_scope', 'rich', [W('1', 'principal in Action::"vie", action, resource'),
    W('principal.nope', 'principal == Action::"vie", action, resource')]],
  ['unknown_action_in_condition', 'rich', [W('principal.tags && Action::"" == action && context.b like "a"')]],
  ['impossible_after_errors', 'rich', [W('principal.tags.contains(1) && principal.nope.nope && !true', V),
    W('(resource is Doc) && (action in [Action::"view", Action::"viewx"]) && (principal is Doc)', V)]],
  ['possible_after_unknown_operand', 'rich', [W('context.zz && principal has risk', V)]],
  ['singletons_after_errors', 'rich', [W('(1 && false) == 1 && (true && 1) == 1 && (Action::"" == action) == 1 && (principal == Usr::"a") == 1', V),
    W('(1 || false) == 1 && (false || principal.nope) == 1 && (principal.nope && true) == 1 && ((1 == 1) == "a") == 1', V)]],
  ['if_branch_after_errors', 'rich', [W('(if context.ok then context.a else 1 && false) == 1 && (if true then principal.nope else 1) == "a"', V)]],
  ['empty_set_after_errors', 'rich', [W('principal.nope && [] == principal.tags && [[]].isEmpty() && [principal.nope, []] == 1', V)]],
  ['ext_nonliteral_after_errors', 'rich', [W('decimal(principal.nope) == decimal(context.b) && ip(principal.name).isLoopback() && ip(1).isIpv4()', V)]],
  // `&&` and `||` over boolean literals are one literal to the engine.
  ['folded_literals', 'rich', [W('if (false || false) == false then true else principal.nope', V),
    W('if (true && true) == (false || true) then true else principal.nope', V),
    W('if (false && principal.nope) == false then true else principal.nope', V),
    W('if (if true then false else true) == false then true else principal.nope', V)]],
  // Help texts.
  ['in_string_help', 'rich', [W('principal in principal.name && principal in context.b && "a" in principal', V)]],
  ['action_empty_id', 'rich', [W('true', 'principal, action == Action::"", resource'), W('action == NS::Action::""')]],
];

// A seeded generator (xorshift) so the corpus is reproducible.
let seed = 0x5eed1234;
const rnd = (n) => {
  seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
  return seed % n;
};
const pick = (a) => a[rnd(a.length)];

// Leaves per schema: [text, type] where type is a rough kind used to build
// mostly well-typed trees ('bool', 'long', 'string', 'set', 'entity', 'record', 'ext').
const LEAVES = {
  rich: [
    ['principal.name', 'string'], ['principal.age', 'long'], ['principal.tags', 'set'], ['principal.addr', 'record'],
    ['principal.addr.zip', 'long'], ['principal.addr.street', 'string'], ['principal.mgr', 'entity'], ['principal', 'entity'],
    ['resource', 'entity'], ['resource.owner', 'entity'], ['resource.public', 'bool'], ['resource.level', 'long'],
    ['resource.readers', 'set'], ['context.a', 'long'], ['context.b', 'string'], ['context.ok', 'bool'], ['context.r.x', 'long'],
    ['principal.ip', 'ext'], ['principal.bal', 'ext'], ['principal.since', 'ext'], ['context.when', 'ext'], ['principal.nums', 'set'],
    ['principal.getTag("k")', 'string'], ['1', 'long'], ['"s"', 'string'], ['true', 'bool'], ['User::"u"', 'entity'],
    ['Group::"g"', 'entity'], ['[1, 2]', 'set'], ['{a: 1}', 'record'], ['principal.nope', 'long'], ['context.zz', 'bool'],
  ],
  org: [
    ['principal.level', 'long'], ['principal.email', 'string'], ['principal.roles', 'set'], ['principal.manager', 'entity'],
    ['principal', 'entity'], ['resource', 'entity'], ['resource.owner', 'entity'], ['resource.size', 'long'],
    ['resource.labels', 'set'], ['context.mfa', 'bool'], ['context.ip', 'ext'], ['resource.getTag("t")', 'long'],
    ['Org::Team::"t"', 'entity'], ['Org::Folder::"f"', 'entity'], ['2', 'long'], ['"x"', 'string'], ['false', 'bool'],
    ['["a"]', 'set'],
  ],
  lowered: [
    ['context.policy_0__temporal_0', 'bool'], ['context.policy_0__temporal_1', 'bool'], ['context.policy_1__provider_0', 'long'],
    ['context.amount', 'long'], ['context.input.amount', 'long'], ['context.input.currency', 'string'], ['context.input', 'record'],
    ['principal.dept', 'string'], ['principal.risk', 'long'], ['resource.owner', 'entity'], ['resource.limit', 'long'],
    ['principal', 'entity'], ['resource', 'entity'], ['3', 'long'], ['"USD"', 'string'], ['true', 'bool'],
  ],
};
// Types for `is`: declared ones and one undeclared name with a single
// closest declared type (a tie would make the engine's suggestion depend on
// its hash order).
const IS_TYPES = {
  rich: ['User', 'Doc', 'Group', 'Usr'],
  org: ['Org::Employee', 'Org::File', 'Org::Team', 'Org::Employe'],
  lowered: ['User', 'Account', 'Acount'],
};
const HEADS = {
  rich: ['principal, action, resource', V, 'principal, action in [Action::"view", Action::"edit"], resource',
    'principal is User, action, resource is Doc', 'principal in Group::"g", action == Action::"edit", resource'],
  org: ['principal, action, resource', 'principal, action == Org::Action::"read", resource',
    'principal is Org::Employee, action == Org::Action::"write", resource', 'principal, action in Org::Action::"admin-group", resource'],
  lowered: ['principal, action == Action::"withdraw", resource', 'principal, action in [Action::"withdraw", Action::"deposit"], resource',
    'principal, action, resource'],
};

function leaf(schema, kind) {
  const all = LEAVES[schema];
  const fit = all.filter(([, k]) => k === kind);
  return rnd(8) === 0 || fit.length === 0 ? pick(all)[0] : pick(fit)[0];
}

// An expression of the wanted kind (a wrong one now and then), depth <= d.
function gen(schema, kind, d) {
  if (d <= 0 || rnd(4) === 0) return leaf(schema, kind);
  const wrong = rnd(7) === 0;
  const k = wrong ? pick(['bool', 'long', 'string', 'set', 'entity']) : kind;
  const g = (kk) => gen(schema, kk, d - 1);
  switch (k) {
    case 'bool': return pick([
      () => `${g('bool')} && ${g('bool')}`, () => `${g('bool')} || ${g('bool')}`, () => `!(${g('bool')})`,
      () => `${g('long')} == ${g('long')}`, () => `${g('string')} != ${g('string')}`, () => `${g('long')} < ${g('long')}`,
      () => `${g('long')} >= ${g('long')}`, () => `${g('entity')} in ${g('entity')}`, () => `${g('set')}.contains(${g('long')})`,
      () => `${g('set')}.containsAny(${g('set')})`, () => `${g('set')}.isEmpty()`, () => `${g('string')} like "a*"`,
      () => `${g('entity')} is ${pick(IS_TYPES[schema])}`, () => `principal has ${pick(['age', 'mgr', 'risk', 'manager', 'x'])}`,
      () => `${g('record')} has ${pick(['a', 'zip', 'amount', 'b'])}`, () => `if ${g('bool')} then ${g('bool')} else ${g('bool')}`,
      () => `principal.hasTag("k") && ${g('bool')}`, () => `${g('entity')} == ${g('entity')}`,
    ])();
    case 'long': return pick([
      () => `${g('long')} + ${g('long')}`, () => `${g('long')} - ${g('long')}`, () => `${g('long')} * 2`, () => `-(${g('long')})`,
      () => `if ${g('bool')} then ${g('long')} else ${g('long')}`,
    ])();
    case 'string': return pick([() => `if ${g('bool')} then ${g('string')} else ${g('string')}`, () => leaf(schema, 'string')])();
    case 'set': return pick([() => `[${g('long')}, ${g('long')}]`, () => `[${g('string')}]`, () => leaf(schema, 'set')])();
    case 'entity': return pick([() => `if ${g('bool')} then ${g('entity')} else ${g('entity')}`, () => leaf(schema, 'entity')])();
    case 'record': return pick([() => `{a: ${g('long')}, b: ${g('bool')}}`, () => leaf(schema, 'record')])();
    default: return leaf(schema, k);
  }
}

// The EST keeps `>`, `>=` and `!=`, which Cedar reads as `!(a <= b)`,
// `!(a < b)` and `!(a == b)`; the corpus writes them in those forms, so that
// both sides print (and label) the same text.
function desugar(v) {
  if (Array.isArray(v)) return v.map(desugar);
  if (!v || typeof v !== 'object') return v;
  const out = {};
  for (const [k, x] of Object.entries(v)) out[k] = desugar(x);
  const not = (arg) => ({ '!': { arg } });
  if (out['>']) return not({ '<=': out['>'] });
  if (out['>=']) return not({ '<': out['>='] });
  if (out['!=']) return not({ '==': out['!='] });
  return out;
}
const toEst = (text) => {
  const r = text.includes('?principal') || text.includes('?resource') ? cedar.templateToJson(text) : cedar.policyToJson(text);
  if (r.type !== 'success') throw new Error(`${text}: ${JSON.stringify(r.errors)}`);
  return desugar(r.json);
};
const kase = (id, schema, texts) => ({
  id: `validate_${id}`, op: 'validate', schema: SCHEMAS[schema],
  policies: texts.map((t, i) => ({ id: `policy${i}`, est: toEst(t) })),
});

const hand = HAND.map(([id, schema, texts]) => kase(id, schema, texts));
const random = [];
const seen = new Set();
for (let i = 0; random.length < 510 && i < 5000; i++) {
  const schema = pick(['rich', 'rich', 'org', 'lowered']);
  const text = W(gen(schema, 'bool', 1 + rnd(4)), pick(HEADS[schema]));
  if (seen.has(text)) continue;
  seen.add(text);
  try {
    random.push(kase(`rand_${String(random.length).padStart(3, '0')}`, schema, [text]));
  } catch (e) {
    // Texts the parser refuses (rare generator slips) are left out.
  }
}

// Several faults per condition: conditions joined from fault atoms (each a
// finding or a narrowing of its own) with `&&`, `||`, `!`, `if` and `==`, under
// scopes of every form: `is ... in`, slots (the policy is then a template),
// unknown actions and types. A second generator with its own seed, so the
// cases above stay as they are.
const FAULTS = {
  rich: [
    'principal.nope == 1', 'principal.nme == "a"', 'principal has age', 'principal.age == 1', 'principal has age && principal.age > 1',
    'principal.age > 1', 'context.b like "a"', 'context.zz', 'context has b', '[] == principal.tags', '[].contains(1)',
    '[[], [1]].isEmpty()', 'decimal(context.b) == decimal("1.0")', 'ip(principal.name).isLoopback()', 'ip("x").isIpv4()',
    'datetime(principal.name) < context.when', 'principal in principal.name', '"a" in principal', 'principal in [principal.name]',
    '1 == "a"', 'true == 1', '(1 == 1) == "a"', '(principal has age) == 1', 'false == (1 < 2)', 'true == false',
    'principal.nope == true', 'principal.name + 1 > 0', '-principal.name == 1', 'Action::"" == action', 'action == Action::"vew"',
    'action in [Action::"view", Action::"viewx"]', 'Usr::"a" == principal', 'principal is Usr', 'if principal.nope then 1 else "a"',
    'if 1 then true else false', 'principal.getTag("k") == "a"', 'resource.getTag("k") == 1', 'principal.hasTag(1)',
    'principal.tags.contains(1)', 'principal.tags.containsAll(["a", 1])', 'principal == resource', '{a: principal.nope}.a == 1',
    '{a: 1}.b == 1', 'resource in User::"u"', 'principal in Group::"g"', '1 < "a"', 'principal.since < 1', '!(1)', '!principal.nope',
    'principal.tags like "x"', 'principal.bal.lessThan(1)', 'principal.ip.isInRange(principal.name)', 'principal.mgr.name == "a"',
    'principal has mgr && principal.mgr.name == "a"', 'context.a == "x"', 'principal.addr.zip == 1', 'principal.addr has zip',
    'resource.owner.age == 1', '[1, "a"].contains(1)', 'principal.name.contains("a")', 'principal is User', 'resource is User',
    'principal.tags.isEmpty()', 'true', 'false', 'context.ok', 'principal.name == "a"', 'action == Action::"view"',
    'action in Action::"view"', 'principal.tags.containsAny([])', 'principal.nope.nope', 'principal.nope has x', 'context.b == 1',
    'decimal(1) == decimal("1.0")', 'ip("1.1.1.1") == ip(context.b)', 'duration(principal.name) == principal.ttl',
    'User::"u" == Doc::"d"', 'principal == Usr::"a"', 'resource.readers.contains(principal)', 'if context.ok then principal.nope else false',
    'if principal has age then principal.age == 1 else principal.age == 2', '(principal has age || principal.nope) && principal.age == 1',
  ],
  tree: [
    'principal.name == "a"', 'principal.nope == 1', 'principal has n && principal.n > 1', 'principal.n > 1', 'resource.note like "a*"',
    'resource has note', 'resource.owner.n == 1', 'context.k == 1', 'context has k && context.k > 0', 'context.s in principal',
    'principal in context.s', 'resource in Team::"t"', 'principal in Root::"r"', 'principal is User', 'principal is Team',
    'resource is Other', 'principal.getTag("a") > 1', 'principal.hasTag("a") && principal.getTag("a") > 1', '[] == principal.tags',
    'ip(context.s).isIpv4()', 'Action::"" == action', 'action in [Action::"read", Action::"reads"]', 'action == Action::"group"',
    'Other::"o" == resource', 'principal == resource', '1 == true', '(1 == 1) == 1', 'false || principal.nope', 'true && 1',
    'if principal.nope then principal.n else 1', 'principal.tags.contains(1)', 'principal.ip.isLoopback()', 'resource.size + "a" > 1',
    '!resource.size', 'resource.owner == principal', 'Teams::"x" in principal', 'principal in [Team::"t", Root::"r"]', 'true', 'false',
  ],
};
const MULTI_HEADS = {
  rich: ['principal, action, resource', V, 'principal is User in Group::"g", action, resource',
    'principal is Group in User::"u", action, resource', 'principal is User in Doc::"d", action == Action::"view", resource',
    'principal, action, resource is Doc in User::"u"', 'principal == ?principal, action, resource',
    'principal, action == Action::"view", resource == ?resource', 'principal in ?principal, action, resource in ?resource',
    'principal is User in ?principal, action == Action::"view", resource', 'principal is Doc in ?principal, action, resource',
    'principal in Action::"view", action, resource', 'principal == Action::"vie", action, resource', 'principal in Action::"vie", action, resource',
    'principal, action in [Action::"view", Action::"viewx"], resource', 'principal, action == Action::"viewx", resource',
    'principal == Usr::"a", action, resource', 'principal, action == Action::"paint", resource is Color in ?resource'],
  tree: ['principal, action, resource', 'principal, action == Action::"read", resource', 'principal is User in Team::"t", action, resource',
    'principal is Team in User::"u", action, resource', 'principal, action == Action::"read", resource is Doc in Team::"t"',
    'principal, action == Action::"read", resource is Doc in Root::"r"', 'principal is User in Other::"o", action, resource',
    'principal == ?principal, action == Action::"read", resource', 'principal, action, resource == ?resource',
    'principal in ?principal, action == Action::"manage", resource in ?resource', 'principal is User in ?principal, action, resource',
    'principal is Root in ?principal, action, resource', 'principal, action in Action::"group", resource is Other in ?resource',
    'principal in Action::"read", action, resource', 'principal, action in [Action::"read", Action::"reads"], resource',
    'principal, action in [Action::"read", Action::"manage"], resource in Root::"r"', 'principal is User, action, resource in Other::"o"'],
};
seed = 0x27a11d3e;
function multi(schema, d) {
  const atom = () => (rnd(5) === 0 && LEAVES[schema] ? gen(schema, 'bool', 1) : pick(FAULTS[schema]));
  if (d <= 0) return atom();
  const sub = () => multi(schema, d - 1 - rnd(2));
  return pick([
    () => `${sub()} && ${sub()}`, () => `${sub()} && ${sub()}`, () => `(${sub()}) || (${sub()})`, () => `!(${sub()})`,
    () => `if ${sub()} then ${sub()} else ${sub()}`, () => `(${sub()}) == (${sub()})`, () => `${sub()} && ${sub()} && ${sub()}`,
  ])();
}
// The engine breaks ties between equally near suggestions ("did you mean")
// in a hash order that changes from call to call; a case whose answer is not
// the same over a few calls is left out, so the goldens stay reproducible.
const { answer } = require('./runner.cjs');
const steady = (k) => {
  const first = JSON.stringify(answer(cedar, k));
  for (let n = 0; n < 20; n++) if (JSON.stringify(answer(cedar, k)) !== first) return false;
  return true;
};
const multiCases = [];
let unsteady = 0;
for (let i = 0; multiCases.length < 1500 && i < 20000; i++) {
  const schema = pick(['rich', 'rich', 'tree']);
  const text = W(multi(schema, 1 + rnd(3)), pick(MULTI_HEADS[schema]));
  if (seen.has(text)) continue;
  seen.add(text);
  let k;
  try {
    k = kase(`multi_${String(multiCases.length).padStart(4, '0')}`, schema, [text]);
  } catch (e) {
    continue;  // as above
  }
  if (steady(k)) multiCases.push(k);
  else unsteady++;
}

writeJsonl(path.join(__dirname, 'corpus', 'validate.jsonl'), hand);
writeJsonl(path.join(__dirname, 'corpus', 'validate_random.jsonl'), random);
writeJsonl(path.join(__dirname, 'corpus', 'validate_multi.jsonl'), multiCases);
console.log(`validate.jsonl: ${hand.length} cases, validate_random.jsonl: ${random.length} cases, validate_multi.jsonl: ${multiCases.length} cases (${unsteady} left out as unsteady)`);

// validate_clauses.jsonl: policies of two or three `when`/`unless` clauses,
// which Cedar joins grouped to the right (c1 && (c2 && c3)). First a table of
// typing rules where the grouping decides the answer, or `has` on entity
// attributes, constructors of non-literals, empty sets and the order of the
// pair in "not compatible"; then seeded random clause lists over the fault
// atoms, under heads with slots. Its own seed, so the files above stay as
// they are.
SCHEMAS.clauses = `entity E = {"t": Long, "o"?: Long, "r": {"x": Long, "y"?: Long}, "b": Bool};
entity D in [E] = {"s"?: Long, "owner": E, "name": String};
entity F;
namespace NS { entity N = {"t": Long}; }
action a appliesTo { principal: [E], resource: [D], context: { e: E, x: { y: Long }, z?: Long, rr: { a?: Bool } } };
action b appliesTo { principal: [D], resource: [NS::N, F] };
`;
const A = 'principal, action == Action::"a", resource';
const B = 'principal, action == Action::"b", resource';
// A policy of the given clauses: [kind, body] pairs.
const C = (clauses, head = 'principal, action, resource') =>
  `permit(${head}) ${clauses.map(([kind, body]) => `${kind} { ${body} }`).join(' ')};`;
const CLAUSE_HAND = [
  // `e has a` on an entity is Bool even for a required attribute.
  ['has_entity_or', [C([['when', 'principal has t || principal.nope']], A)]],
  ['has_entity_if_branches', [C([['when', '(if principal has t then 1 else "a") == 1']], A)]],
  ['has_entity_or_long', [C([['when', 'principal has t || 1']], A)]],
  ['has_entity_unless', [C([['unless', 'principal has t']], A), C([['when', '!(principal has t)']], A)]],
  ['has_entity_context_attr', [C([['when', 'context.e has t || context.e.nope']], A)]],
  ['has_entity_proved', [C([['when', 'principal has t && (principal has t || principal.nope)']], A)]],
  ['has_entity_in_clauses', [C([['when', 'principal has t'], ['when', 'principal has t || principal.nope']], A)]],
  ['has_record_required', [C([['unless', 'context has x'], ['when', 'principal.nope']], A)]],
  ['has_record_attr_required', [C([['when', 'context.x has y || principal.nope'], ['unless', 'principal.r has x']], A)]],
  // Clauses grouped to the right.
  ['clauses_impossible_after_error', [C([['when', '"a"'], ['when', 'principal.nope'], ['when', 'false']], A)]],
  ['clauses_optional_after_error', [C([['when', 'principal.nope'], ['when', 'if false then true else principal has s'],
    ['when', 'principal.s == 1']], B)]],
  ['clauses_has_across', [C([['when', 'resource has s'], ['unless', 'resource.s == 1'], ['when', 'resource.s > 0']], A)]],
  ['clauses_one_line_left', [C([['when', '"a" && principal.nope && false']], A)]],
  // Constructors of non-literals, empty sets.
  ['ext_nonliteral_only', [C([['when', 'ip(principal.t).isIpv4()'], ['when', 'decimal(resource.name) == decimal("1.0")']], A)]],
  ['ext_folded_literal', [C([['when', 'ip(true && false).isIpv4()']], A)]],
  ['ext_nonliteral_arity', [C([['when', 'ip(principal.t, 1).isIpv4()'], ['when', 'decimal("1.0", principal.nope) == decimal("1.0")']], A)]],
  ['ext_method_arity_args', [C([['when', 'ip("1.1.1.1").isLoopback(principal.nope)']], A)]],
  ['empty_set_only', [C([['when', 'resource.name == []'], ['when', '[[]] == [1]'], ['unless', '[] == principal.nope']], A)]],
  // The order of the types in "not compatible".
  ['incompatible_ns_entities', [C([['when', '[NS::N::"x", F::"y"].isEmpty()'], ['when', '[F::"y", NS::N::"x", D::"z"].isEmpty()']])]],
  ['incompatible_scope_entities', [C([['when', '[principal, resource].contains(principal)']], B)]],
  ['incompatible_record_optional', [C([['when', 'context.rr == {"a": false}'], ['when', '{"a": true} == context.rr']], A)]],
  ['incompatible_record_types', [C([['when', 'context.rr == {"a": 1}'], ['when', '[{a: true}, {a: principal.b}, {a: 1}].isEmpty()']], A)]],
];
const CLAUSE_FAULTS = [
  'principal has t', 'principal has o', 'principal.o == 1', 'principal.t > 1', 'resource has s', 'resource.s == 1',
  'resource has owner', 'resource.owner has t', 'resource.owner.o == 1', 'context.e has t', 'context.e has o && context.e.o > 1',
  'context has x', 'context has z', 'context.z == 1', 'context.x has y', 'principal.r has y', 'principal.r.y == 1',
  'principal.r has x', '!(principal has t)', 'principal has t || principal.nope', '(if principal has t then 1 else "a") == 1',
  'principal has t || 1', 'principal.nope', 'context.e.nope', 'principal.nope == 1', '"a"', 'false', 'true', '1',
  'ip(principal.t).isIpv4()', 'decimal(resource.name) == decimal("1.0")', 'ip(true && false).isIpv4()', 'resource.name == []',
  '[[]] == [1]', '[principal, resource].contains(principal)', '[NS::N::"x", F::"y"].isEmpty()', 'context.rr == {"a": false}',
  'principal.b', 'resource.owner == principal', 'principal in resource', 'resource in principal', 'principal is E', 'resource is F',
  'principal has b && principal.b', '"x" == resource.name', 'resource.owner.r has y && resource.owner.r.y == 1',
];
FAULTS.clauses = CLAUSE_FAULTS;
MULTI_HEADS.clauses = ['principal, action, resource', A, B, 'principal == ?principal, action, resource',
  'principal, action == Action::"a", resource in ?resource', 'principal is E in ?principal, action, resource',
  'principal in ?principal, action == Action::"b", resource == ?resource', 'principal is D, action, resource is NS::N'];
seed = 0x3c1a05e5;
const clauseCases = CLAUSE_HAND.map(([id, texts]) => kase(`clause_${id}`, 'clauses', texts));
let clauseUnsteady = 0;
for (let i = 0; clauseCases.length < CLAUSE_HAND.length + 400 && i < 20000; i++) {
  const schema = pick(['clauses', 'clauses', 'rich', 'tree']);
  const clauses = [];
  for (let n = 2 + rnd(2); n > 0; n--) clauses.push([rnd(3) === 0 ? 'unless' : 'when', multi(schema, rnd(3))]);
  const text = C(clauses, pick(MULTI_HEADS[schema]));
  if (seen.has(text)) continue;
  seen.add(text);
  let k;
  try {
    k = kase(`clauses_${String(clauseCases.length - CLAUSE_HAND.length).padStart(3, '0')}`, schema, [text]);
  } catch (e) {
    continue;  // as above
  }
  if (steady(k)) clauseCases.push(k);
  else clauseUnsteady++;
}
writeJsonl(path.join(__dirname, 'corpus', 'validate_clauses.jsonl'), clauseCases);
console.log(`validate_clauses.jsonl: ${clauseCases.length} cases (${clauseUnsteady} left out as unsteady)`);
