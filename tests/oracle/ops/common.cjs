// Helpers shared by the op modules.
'use strict';

// JSON with object keys in sorted order, for order-insensitive comparison.
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value).sort()) out[k] = canonical(value[k]);
    return out;
  }
  return value;
}

const same = (a, b) => JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

// Compares the listed fields; a field missing on both sides is equal.
function fields(ours, gold, names) {
  const diffs = [];
  for (const f of names) {
    if (!same(ours[f] ?? null, gold[f] ?? null)) diffs.push({ field: f, ours: ours[f] ?? null, oracle: gold[f] ?? null });
  }
  return diffs;
}

// The oracle's error messages carry a prefix added by its JavaScript wrapper
// ("failed to parse ... from string: "), which is no part of Cedar's text.
function stripWrapper(message) {
  return message.replace(/^failed to parse [a-z ]+ from (string|JSON): /, '');
}

module.exports = { canonical, same, fields, stripWrapper };
