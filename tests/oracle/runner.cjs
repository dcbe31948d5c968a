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

module.exports = { loadCedar, answer };

if (require.main === module) {
  const cedar = loadCedar();
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    process.stdout.write(JSON.stringify(answer(cedar, JSON.parse(line))) + '\n');
  });
}
