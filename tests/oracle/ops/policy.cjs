// Policies: Cedar text and EST of a policy given as EST.
'use strict';
const { canonical, same } = require('./common.cjs');

// `action in [X]` and `action in X` are the same constraint; the oracle's
// reader gives the second for the text of the first.
function normalizeEst(est) {
  if (!est || typeof est !== 'object') return est;
  const out = canonical(est);
  const a = out.action;
  if (a && a.op === 'in' && Array.isArray(a.entities) && a.entities.length === 1) {
    out.action = { op: 'in', entity: a.entities[0] };
  }
  if (out.annotations && Object.keys(out.annotations).length === 0) delete out.annotations;
  return out;
}

module.exports = {
  // {est} -> {ok, text, est}: the oracle prints the EST (policyToText) and
  // reads its own text back (policyToJson). Ours must print the same text,
  // and our EST must equal the oracle's reading of that text.
  render_policy: {
    oracle: (k, cedar) => {
      const r = cedar.policyToText(k.est);
      if (r.type !== 'success') return { ok: false, errors: r.errors.map((e) => ({ message: e.message })) };
      const back = cedar.policyToJson(r.text);
      return { ok: true, text: r.text, est: back.type === 'success' ? back.json : null };
    },
    compare: (ours, gold) => {
      const diffs = [];
      if (ours.ok !== gold.ok) return [{ field: 'ok', ours: ours.errors ?? ours.ok, oracle: gold.errors ?? gold.ok }];
      if (!gold.ok) return diffs;
      if (ours.text !== gold.text) diffs.push({ field: 'text', ours: ours.text, oracle: gold.text });
      if (!same(normalizeEst(ours.est), normalizeEst(gold.est))) {
        diffs.push({ field: 'est', ours: ours.est, oracle: gold.est });
      }
      return diffs;
    },
    // With the oracle at hand: it prints our EST as our text.
    live: (ours, cedar) => {
      if (!ours.ok) return [];
      const r = cedar.policyToText(ours.est);
      const text = r.type === 'success' ? r.text : r.errors.map((e) => e.message).join('; ');
      return text === ours.text ? [] : [{ field: 'text_of_our_est', ours: ours.text, oracle: text }];
    },
  },
};
