// Strict validation: a schema (Cedar schema text) and policies given as EST;
// a policy with a slot in its scope is validated as a template.
// The oracle validates the Cedar text it prints for each EST; labels are
// compared as the text they cover in that policy's text, so the comparison
// needs no agreement on offsets, only on what is labelled.
'use strict';
const { same } = require('./common.cjs');

// Findings compared as multisets: Cedar's own order is a hash order.
const key = (f) => JSON.stringify(f);
const multiset = (list) => (list ?? []).map(key).sort();

function oracle(k, cedar) {
  const texts = {};
  const statics = {};
  const templates = {};
  for (const p of k.policies) {
    const slotted = [p.est.principal, p.est.resource].some((c) => c && (c.slot !== undefined || c.in?.slot !== undefined));
    const r = slotted ? cedar.templateToText(p.est) : cedar.policyToText(p.est);
    if (r.type !== 'success') return { ok: false, errors: r.errors.map((e) => ({ message: e.message })) };
    texts[p.id] = r.text;
    (slotted ? templates : statics)[p.id] = r.text;
  }
  const r = cedar.validate({ schema: k.schema, policies: { staticPolicies: statics, templates }, validationSettings: { mode: 'strict' } });
  if (r.type !== 'success') return { ok: false, errors: r.errors.map((e) => ({ message: e.message })) };
  const span = (id, l) => Buffer.from(texts[id] ?? '', 'utf8').subarray(l.start, l.end).toString('utf8');
  // Sorted, since the engine's order changes from run to run.
  const sorted = (list) => list.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
  return {
    ok: true,
    texts,
    errors: sorted(r.validationErrors.map((e) => ({
      policy: e.policyId,
      message: e.error.message,
      help: e.error.help ?? null,
      spans: (e.error.sourceLocations ?? []).map((l) => span(e.policyId, l)),
    }))),
    warnings: sorted(r.validationWarnings.map((e) => ({ policy: e.policyId, message: e.error.message }))),
  };
}

function compare(ours, gold) {
  if (ours.ok !== gold.ok) return [{ field: 'ok', ours: ours.errors ?? ours.ok, oracle: gold.errors ?? gold.ok }];
  if (!gold.ok) return [];
  const diffs = [];
  if (!same(ours.texts, gold.texts)) diffs.push({ field: 'texts', ours: ours.texts, oracle: gold.texts });
  for (const field of ['errors', 'warnings']) {
    const a = multiset(ours[field]), b = multiset(gold[field]);
    if (!same(a, b)) {
      const only = (x, y) => x.filter((s) => { const i = y.indexOf(s); if (i < 0) return true; y = y.slice(0, i).concat(y.slice(i + 1)); return false; });
      diffs.push({ field, ours: only(a, b.slice()), oracle: only(b, a.slice()) });
    }
  }
  return diffs;
}

module.exports = { validate: { oracle, compare } };
