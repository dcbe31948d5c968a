// The oracle's side of the differential suite: reads JSON Lines of cases on
// stdin and writes one JSON answer per line on stdout, using the official
// Cedar engine (@cedar-policy/cedar-wasm, pinned in package-lock.json).
'use strict';
const readline = require('readline');
const ops = require('./ops/index.cjs');

function loadCedar() {
  return require('@cedar-policy/cedar-wasm/nodejs');
}

// The oracle's answer to one case, never throwing.
function answer(cedar, kase) {
  const op = ops[kase.op];
  let out;
  if (!op) {
    out = { ok: false, errors: [{ message: `runner: unknown op ${kase.op}` }] };
  } else {
    try {
      out = op.oracle(kase, cedar);
    } catch (e) {
      out = { ok: false, errors: [{ message: 'runner: ' + e }] };
    }
  }
  return { id: kase.id, op: kase.op, ...out };
}

// The oracle's answers to a list of cases, from an engine of its own in a
// child process. The engine's answers depend on what it answered before (it
// breaks ties in a hash order that moves on with every call, which is why the
// corpus files are answered in name order by one engine), but the deepest
// cases may overflow its stack after some thousands of other calls and leave
// it broken: the files named `z_*`, last in name order, hold those and are
// answered by a fresh engine each.
function answerApart(cases) {
  const { spawnSync } = require('child_process');
  const run = spawnSync(process.execPath, [__filename], {
    input: cases.map((k) => JSON.stringify(k)).join('\n') + '\n',
    maxBuffer: 1 << 30,
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`runner.cjs failed (status ${run.status}): ${run.stderr}`);
  return run.stdout.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// The answers to one corpus file with `cedar`, the engine of the files
// before it, or apart for a `z_*` file.
const answerFile = (cedar, name, cases) =>
  name.startsWith('z_') ? answerApart(cases) : cases.map((k) => answer(cedar, k));

module.exports = { loadCedar, answer, answerFile };

if (require.main === module) {
  const cedar = loadCedar();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    process.stdout.write(JSON.stringify(answer(cedar, JSON.parse(line))) + '\n');
  });
}
