// Authorization: the decision, the determining and erroring policies and the
// error texts of one request, with optional entities, context and schema.
//
// Case: {policies: [{id, est}], principal, action, resource ({type, id}),
// context (Cedar JSON values), entities (Cedar entity JSON), schema (Cedar
// schema text, optional)}. The request is not validated against the schema
// (the system builds requests without one); the schema checks the entities.
//
// Answer: {ok: true, decision, reason (sorted ids), errored (sorted ids),
// errors: [{policy, message, help}] sorted by policy} or, when the request or
// the entities are refused, {ok: false, message}.
'use strict';
const { fields } = require('./common.cjs');

const STEP_PREFIXES = [/^entity does not conform to the schema: /, /^error during entity deserialization: /,
  /^entity conformance: /, /^entity attribute: /, /^context build: /];
function stripStep(message) {
  let m = message ?? '';
  for (const p of STEP_PREFIXES) m = m.replace(p, '');
  // Which vertex of a cycle the oracle names follows its hash order.
  return m.replace(/(input graph has a cycle containing vertex) `.*`$/, '$1');
}

function oracle(k, cedar) {
  const staticPolicies = {};
  for (const p of k.policies) staticPolicies[p.id] = p.est;
  const call = {
    principal: k.principal,
    action: k.action,
    resource: k.resource,
    context: k.context ?? {},
    policies: { staticPolicies },
    entities: k.entities ?? [],
  };
  if (k.schema !== undefined) {
    call.schema = k.schema;
    call.validateRequest = false;
  }
  const r = cedar.isAuthorized(call);
  if (r.type !== 'success') return { ok: false, message: r.errors.map((e) => e.message).join('; ') };
  const d = r.response.diagnostics;
  const errors = d.errors
    .map((e) => ({ policy: e.policyId, message: e.error.message, help: e.error.help ?? null }))
    .sort((a, b) => (a.policy < b.policy ? -1 : a.policy > b.policy ? 1 : 0));
  return {
    ok: true,
    decision: r.response.decision,
    reason: [...d.reason].sort(),
    errored: errors.map((e) => e.policy),
    errors,
  };
}

module.exports = {
  authorize: {
    oracle,
    compare: (ours, gold) => {
      if (ours.ok !== gold.ok) return [{ field: 'ok', ours: ours.message ?? ours.ok, oracle: gold.message ?? gold.ok }];
      // A refusal is compared without the step's prefix: our texts come
      // from the system's entity-building path, the oracle's from its JSON
      // reader, and each names the step its own way.
      if (!gold.ok) {
        const a = stripStep(ours.message), b = stripStep(gold.message);
        return a === b ? [] : [{ field: 'message', ours: a, oracle: b }];
      }
      return fields(ours, gold, ['decision', 'reason', 'errored', 'errors']);
    },
  },
};
