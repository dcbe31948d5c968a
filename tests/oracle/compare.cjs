// The differential comparer. Runs cedar_probe over the corpus, joins its
// answers with the committed golden answers of the oracle by case id, and
// compares them op by op (ops/). Differences listed in allowlist.json (case
// id, field, reason) are reported apart and do not fail. With --live, the
// oracle itself also answers the corpus and every answer that differs from
// its golden fails (the goldens have drifted from the pinned engine), and
// ops with a `live` check also put our answer to the oracle directly.
//
//   node compare.cjs --probe build/tests/oracle/cedar_probe [--live]
//
// Ends with "N passed, M failed" (plus ", K skipped" for ops our side does
// not implement yet); exits non-zero when anything failed.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const ops = require('./ops/index.cjs');
const { same } = require('./ops/common.cjs');
const { corpusFiles, readJsonl } = require('./corpus_io.cjs');

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const probePath = option('--probe', null);
const corpusDir = option('--corpus', path.join(__dirname, 'corpus'));
const goldenDir = option('--golden', path.join(__dirname, 'golden'));
const allowFile = option('--allowlist', path.join(__dirname, 'allowlist.json'));
const MAX_SHOWN = 40;

if (!probePath) {
  console.error('usage: node compare.cjs --probe PATH [--live]');
  process.exit(2);
}

const allowlist = JSON.parse(fs.readFileSync(allowFile, 'utf8'));
for (const a of allowlist) {
  if (!a.id || !a.field || !a.reason) throw new Error('allowlist entries need id, field and reason');
}
const allowed = (id, field) => allowlist.some((a) => a.id === id && a.field === field);

const files = corpusFiles(corpusDir);
const cases = files.flatMap((f) => f.cases);
const ids = new Set();
for (const k of cases) {
  if (ids.has(k.id)) throw new Error(`case id ${k.id} is used twice`);
  ids.add(k.id);
}

const golden = new Map();
for (const f of files) {
  const file = path.join(goldenDir, f.name);
  if (fs.existsSync(file)) for (const g of readJsonl(file)) golden.set(g.id, g);
}

const run = spawnSync(probePath, [], {
  input: cases.map((k) => JSON.stringify(k)).join('\n') + '\n',
  maxBuffer: 1 << 30,
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(`cedar_probe failed (status ${run.status}): ${run.stderr}`);
  process.exit(1);
}
const ours = new Map();
for (const line of run.stdout.split('\n')) if (line.trim()) { const a = JSON.parse(line); ours.set(a.id, a); }

const shorten = (v) => {
  const s = typeof v === 'string' ? JSON.stringify(v) : JSON.stringify(v);
  return s && s.length > 400 ? s.slice(0, 400) + '…' : s;
};
let passed = 0, failed = 0, skipped = 0, allowedCount = 0, shown = 0;
const report = (id, what, lines) => {
  failed++;
  if (shown++ < MAX_SHOWN) console.log(`FAIL ${id} ${what}\n${lines.map((l) => '    ' + l).join('\n')}`);
};

let live = null;
let liveCedar = null;
if (flag('--live')) {
  const { loadCedar, answerFile } = require('./runner.cjs');
  liveCedar = loadCedar();
  live = new Map();
  for (const f of files) for (const a of answerFile(liveCedar, f.name, f.cases)) live.set(a.id, a);
}

for (const k of cases) {
  const op = ops[k.op];
  const mine = ours.get(k.id);
  const gold = golden.get(k.id);
  if (!op) { report(k.id, `unknown op ${k.op}`, []); continue; }
  if (!gold) { report(k.id, 'has no golden answer (run npm run regen)', []); continue; }
  if (live && !same(live.get(k.id), gold)) {
    report(k.id, 'golden answer differs from the live oracle', [`golden: ${shorten(gold)}`, `oracle: ${shorten(live.get(k.id))}`]);
    continue;
  }
  if (!mine) { report(k.id, 'has no answer from cedar_probe', []); continue; }
  if (mine.skipped) { skipped++; continue; }
  const diffs = op.compare(mine, gold, k);
  if (liveCedar && op.live) diffs.push(...op.live(mine, liveCedar, k));
  const open = diffs.filter((d) => !allowed(k.id, d.field));
  allowedCount += diffs.length - open.length;
  if (open.length === 0) { passed++; continue; }
  report(k.id, `(${k.op})`, open.flatMap((d) => [`${d.field}: ours   ${shorten(d.ours)}`, `${d.field}: oracle ${shorten(d.oracle)}`]));
}
if (shown > MAX_SHOWN) console.log(`... ${shown - MAX_SHOWN} more failures not shown`);
if (allowedCount) console.log(`${allowedCount} allowlisted differences (see allowlist.json)`);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ''}`);
process.exit(failed ? 1 : 0);
