// Writes corpus/validate_identifiers.jsonl: cases of the `validate` op about
// the warnings on the characters of identifiers (entity ids, attribute names
// in `has` and `[...]`, record keys) and strings: BIDI control characters,
// characters outside printable ASCII and the General Security Profile for
// Identifiers, mixed scripts. A hand table (where each warning applies, which
// one wins, how the message escapes) and seeded random identifiers drawn from
// the ranges where the profile changes its mind.
//   node make_identifier_corpus.cjs   (then npm run regen)
'use strict';
// Node's optimising compiler now and then aborts the process part way through
// many engine calls (see make_validate_corpus.cjs); run without it.
if (!process.execArgv.includes('--no-opt')) {
  const r = require('child_process').spawnSync(process.execPath, ['--no-opt', __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
const path = require('path');
const { writeJsonl, mulberry32 } = require('./corpus_io.cjs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const SCHEMA = String.raw`entity Group;
entity User in [Group] { name: String };
entity Doc { owner: User };
action read appliesTo { principal: [User], resource: [Doc], context: { a: Long, r: { x?: Long } } };
action "ed\u{a0}it" appliesTo { principal: [User], resource: [Doc] };
`;

const W = (body, head = 'principal, action, resource') => `permit(${head}) when { ${body} };`;
const P = (id) => `permit(principal == User::"${id}", action, resource) when { true };`;

// [id, policy texts]; the texts are Cedar source, so \u{..} is an escape.
const HAND = [
  // The characters of the first report, and two that pass.
  ['nbsp', [P(String.raw`a\u{a0}b`)]],
  ['zero_width_space', [P(String.raw`a\u{200b}b`)]],
  ['soft_hyphen', [P(String.raw`a\u{ad}b`)]],
  ['word_joiner', [P(String.raw`a\u{2060}b`)]],
  ['tab', [P(String.raw`a\tb`)]],
  ['emoji', [P(String.raw`\u{1f600}`)]],
  ['accented_letter', [P('café')]],
  ['printable_ascii', [P('a b@c~!')]],
  // Where identifiers are looked at: scopes, entity literals, `has`, `[...]`
  // and record keys; strings and patterns are not identifiers.
  ['scope_in', [W("true", String.raw`principal in Group::"g\u{a0}", action, resource`)]],
  ['scope_is_in', [String.raw`permit(principal is User in Group::"\u{2060}", action, resource == Doc::"\u{ad}") when { true };`]],
  ['scope_action_eq', [String.raw`permit(principal, action == Action::"ed\u{a0}it", resource) when { true };`]],
  ['scope_action_in', [String.raw`permit(principal, action in [Action::"read", Action::"ed\u{a0}it"], resource) when { true };`]],
  ['scope_unknown_action', [String.raw`permit(principal, action == Action::"x\u{200b}", resource) when { true };`]],
  ['template_slot', [String.raw`permit(principal == ?principal, action, resource in Doc::"d\u{a0}") when { true };`]],
  ['entity_set', [W(String.raw`principal in [Group::"a\u{200b}", Group::"b", Group::"\u{feff}"]`)]],
  ['has_string', [W(String.raw`context has "\u{a0}" || principal has "n\u{ad}"`)]],
  ['index_string', [W(String.raw`context["x\u{ad}"] == 1`, 'principal, action == Action::"read", resource')]],
  ['record_keys', [W(String.raw`{"k\u{a0}": 1, "ok": 2, "\u{200b}": 3}.ok == 2`)]],
  ['nested_record_key', [W(String.raw`{"a": {"b\u{2060}": 1}} == {"a": {"c": 1}}`)]],
  ['string_not_identifier', [W(String.raw`principal.name == "a\u{a0}b"`)]],
  ['pattern_not_identifier', [W(String.raw`principal.name like "*\u{a0}*"`)]],
  ['with_errors', [W(String.raw`principal.nope && principal == User::"\u{a0}"`)]],
  ['repeated', [W(String.raw`principal == User::"a\u{a0}" || principal == User::"a\u{a0}"`, String.raw`principal == User::"a\u{a0}", action, resource`)]],
  ['several_policies', [P(String.raw`\u{a0}`), P('ok'), P(String.raw`\u{ad}`)]],
  // Which warning wins, and the first offending character only.
  ['bidi_wins', [P(String.raw`\u{a0}\u{202e}x`)]],
  ['bidi_string', [W(String.raw`principal.name == "a\u{2067}\u{a0}"`)]],
  ['profile_before_mixed_scripts', [P(String.raw`aб\u{a0}`)]],
  ['mixed_scripts_only', [P('aб')]],
  ['mixed_scripts_string', [W('principal.name == "aб\u{a0}"')]],
  ['first_offender_only', [P(String.raw`x\u{200b}\u{a0}\u{ad}`)]],
  ['allowed_then_refused', [P(String.raw`é\u{a0}`)]],
  // The escaping of both texts in the message.
  ['extender_inside', [P(String.raw`a\u{488}`)]],
  ['extender_first', [P(String.raw`\u{488}a`)]],
  ['allowed_combining', [P(String.raw`e\u{301}`), P(String.raw`\u{301}`)]],
  ['quotes_and_backslash', [P(String.raw`q\"'\\\u{a0}`)]],
  ['controls', [P(String.raw`\0\n\r\u{7f}`), P(String.raw`\u{1}`), P(String.raw`\u{9f}`)]],
  ['empty_id', [P('')]],
  ['joiners', [P(String.raw`a\u{200d}b`), P(String.raw`a\u{200c}b`)]],
  ['inclusion_punctuation', [P(String.raw`a'b-c.d:e\u{b7}f`), P(String.raw`\u{2019}\u{2010}`)]],
  ['variation_selector', [P(String.raw`\u{fe0f}`), P(String.raw`a\u{e0100}`)]],
  ['private_use_and_noncharacters', [P(String.raw`\u{e000}`), P(String.raw`\u{fffe}`), P(String.raw`\u{10ffff}`)]],
  ['cjk', [P('漢字'), P(String.raw`\u{20000}`), P(String.raw`\u{2ebf0}\u{2ee5d}`), P(String.raw`\u{2ee5e}`), P(String.raw`\u{31350}`)]],
  ['hangul_and_kana', [P('한국어'), P('カタカナ'), P(String.raw`\u{3164}`)]],
  ['fullwidth', [P('ＡＢ'), P(String.raw`\u{ff61}`)]],
];

// Ranges of scalar values the random identifiers draw from: where letters,
// marks, punctuation, format characters and unassigned values meet.
const RANGES = [
  [0x0, 0x7f], [0x80, 0x24f], [0x250, 0x2ff], [0x300, 0x36f], [0x370, 0x52f], [0x530, 0x58f], [0x590, 0x6ff],
  [0x700, 0x8ff], [0x900, 0xdff], [0xe00, 0xfff], [0x1000, 0x10ff], [0x1100, 0x11ff], [0x1200, 0x1fff],
  [0x2000, 0x206f], [0x2070, 0x2bff], [0x2c00, 0x2fff], [0x3000, 0x30ff], [0x3100, 0x33ff], [0x3400, 0x4dbf],
  [0x4e00, 0x9fff], [0xa000, 0xabff], [0xac00, 0xd7ff], [0xe000, 0xf8ff], [0xf900, 0xfaff], [0xfb00, 0xfdff],
  [0xfe00, 0xfe6f], [0xfe70, 0xffff], [0x10000, 0x1ffff], [0x1f000, 0x1faff], [0x20000, 0x2a6df],
  [0x2a700, 0x2ebef], [0x2f800, 0x2fa1f], [0x30000, 0x323af], [0xe0000, 0xe01ef],
  [0xf0000, 0x10ffff],
];
const rnd = mulberry32(0x1d3f17a5);
const int = (n) => Math.floor(rnd() * n);
const pick = (a) => a[int(a.length)];
const ASCII = 'abcxyzABZ019_- @.';

function randomChar() {
  if (rnd() < 0.4) return ASCII[int(ASCII.length)];
  const [lo, hi] = pick(RANGES);
  for (;;) {
    const cp = lo + int(hi - lo + 1);
    if (cp < 0xd800 || cp > 0xdfff) return cp;
  }
}

// An identifier as the body of a Cedar string literal.
function randomIdentifier() {
  let out = '';
  const n = 1 + int(5);
  for (let i = 0; i < n; i++) {
    const c = randomChar();
    out += typeof c === 'string' ? c : `\\u{${c.toString(16)}}`;
  }
  return out;
}

// A condition over one identifier, in one of the places identifiers occur.
const PLACES = [
  (id) => `principal == User::"${id}"`,
  (id) => `resource == Doc::"${id}"`,
  (id) => `principal in [Group::"${id}", Group::"g"]`,
  (id) => `context has "${id}"`,
  (id) => `{"${id}": 1}["${id}"] == 1`,
  (id) => `{"k": {"${id}": true}} has k`,
  (id) => `principal.name == "${id}"`,
];

function randomPolicy() {
  const n = 2 + int(4);
  const parts = [];
  for (let i = 0; i < n; i++) parts.push(pick(PLACES)(randomIdentifier()));
  const head = rnd() < 0.3 ? `principal in Group::"${randomIdentifier()}", action, resource` : undefined;
  return W(parts.join(' || '), head);
}

const toEst = (text) => {
  const r = text.includes('?principal') || text.includes('?resource') ? cedar.templateToJson(text) : cedar.policyToJson(text);
  if (r.type !== 'success') throw new Error(`${text}: ${JSON.stringify(r.errors)}`);
  return r.json;
};
const kase = (id, texts) => ({
  id: `validate_ident_${id}`, op: 'validate', schema: SCHEMA,
  policies: texts.map((t, i) => ({ id: `policy${i}`, est: toEst(t) })),
});

const cases = HAND.map(([id, texts]) => kase(id, texts));
for (let i = 0; i < 500; i++) {
  const texts = [randomPolicy(), randomPolicy()];
  cases.push(kase(`rand_${String(i).padStart(3, '0')}`, texts));
}
writeJsonl(path.join(__dirname, 'corpus', 'validate_identifiers.jsonl'), cases);
console.log(`validate_identifiers.jsonl: ${cases.length} cases`);
