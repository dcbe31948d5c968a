// Identifiers, names, uids and string escaping.
'use strict';
const { fields, stripWrapper } = require('./common.cjs');

const policy = (body) => ({
  effect: 'permit', principal: { op: 'All' }, action: { op: 'All' }, resource: { op: 'All' },
  conditions: [{ kind: 'when', body }], annotations: {},
});

// Renders strings as one set literal and splits the printed elements.
function renderStrings(cedar, strings) {
  const r = cedar.policyToText(policy({ Set: strings.map((s) => ({ Value: s })) }));
  if (r.type !== 'success') throw new Error(JSON.stringify(r.errors));
  const body = r.text.slice(r.text.indexOf('when { [') + 8);
  return [...body.matchAll(/"((?:[^"\\]|\\.)*)"/gsu)].map((m) => m[1]);
}

// The text after "invalid id `x`: " or "invalid namespace `x`: ", as the
// schema reader wraps Cedar's own refusal.
function schemaRefusal(r, what, text) {
  if (r.type === 'success') return { ok: true };
  const message = stripWrapper(r.errors[0].message);
  const prefix = `invalid ${what} \`${text}\`: `;
  return { ok: false, message: message.startsWith(prefix) ? message.slice(prefix.length) : message };
}

module.exports = {
  // {strings: [..]} -> {printed: [..]}: each string as Cedar prints it.
  escape: {
    oracle: (k, cedar) => ({ printed: renderStrings(cedar, k.strings) }),
    compare: (ours, gold) => fields(ours, gold, ['printed']),
  },
  // {text} -> {ok, message?}: the text as an entity type basename (Id, normalized).
  check_id: {
    oracle: (k, cedar) => schemaRefusal(cedar.checkParseSchema({ '': { entityTypes: { [k.text]: {} }, actions: {} } }), 'id', k.text),
    compare: (ours, gold) => fields(ours, gold, ['ok', 'message']),
  },
  // {text} -> {ok, message?}: the text as a namespace name (Name, normalized).
  check_name: {
    oracle: (k, cedar) => schemaRefusal(cedar.checkParseSchema({ [k.text]: { entityTypes: {}, actions: {} } }), 'namespace', k.text),
    compare: (ours, gold) => fields(ours, gold, ['ok', 'message']),
  },
  // {text} -> {ok, type, eid, display} or {ok: false, message}: a uid text,
  // read by the oracle as the principal of a policy scope.
  parse_uid: {
    oracle: (k, cedar) => {
      const r = cedar.policyToJson(`permit(principal == ${k.text}, action, resource);`);
      if (r.type !== 'success') return { ok: false, message: stripWrapper(r.errors[0].message) };
      const e = r.json.principal.entity;
      const shown = cedar.policyToText(r.json);
      const display = shown.type === 'success' ? shown.text.slice('permit(principal == '.length, shown.text.indexOf(', action')) : null;
      return { ok: true, type: e.type, eid: e.id, display };
    },
    compare: (ours, gold) => fields(ours, gold, ['ok', 'message', 'type', 'eid', 'display']),
  },
};
