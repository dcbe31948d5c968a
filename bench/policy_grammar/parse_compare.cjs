// Policy text parsing, ours beside the official engine, in one run: the
// realistic policy set at 100, 1,000 and 10,000 policies. We parse the whole
// text (temporal blocks included) into policies; the engine parses the Cedar
// subset of the same set (checkParsePolicySet: text to policy set). Build the
// benchmark (`make bench` builds and runs it, or build the target
// policy_parse_compare), install the oracle (cd tests/oracle && npm ci), then:
//   node bench/policy_grammar/parse_compare.cjs [build/bench/policy_grammar/policy_parse_compare]
// Prints MB/s of both sides and the ratio ours / engine, our time per policy
// at each size (flat when parsing is linear), and the PEG runtime's grammar
// run alone on the same text (the reading the hand-written reader replaces).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const cedar = require(path.join(root, 'tests/oracle/node_modules/@cedar-policy/cedar-wasm/nodejs'));
const binary = process.argv[2] ?? path.join(root, 'build/bench/policy_grammar/policy_parse_compare');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'policy_parse_compare_'));
let ours;
try {
  ours = JSON.parse(execFileSync(binary, [dir], { encoding: 'utf8' }));
  for (const row of ours) row.text = fs.readFileSync(row.file, 'utf8');
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}

// The best round's time per call, each round at least 50 ms, after warming
// up for a second and at least three calls (the engine's code is compiled in
// tiers as it runs: its first call at 10,000 policies takes several seconds,
// ten times its steady time). The best round, on both sides, is the figure
// least disturbed by other work on the machine.
function bestNs(once) {
  const warm = process.hrtime.bigint();
  for (let calls = 0; calls < 3 || Number(process.hrtime.bigint() - warm) < 1e9; calls++) once();
  const rounds = [];
  for (let r = 0; r < 7; r++) {
    let calls = 0;
    const t0 = process.hrtime.bigint();
    let elapsed;
    do {
      once();
      calls++;
      elapsed = Number(process.hrtime.bigint() - t0);
    } while (elapsed < 50e6);
    rounds.push(elapsed / calls);
  }
  rounds.sort((a, b) => a - b);
  return rounds[0];
}

const mbs = (bytes, ns) => (bytes / ns) * 1e3;  // bytes per ns -> MB/s
let worst = Infinity;
console.log('policies  ours MB/s (reading only)  ours on Cedar subset  engine MB/s  ratio  ours us/policy  PEG runtime grammar run MB/s');
for (const row of ours) {
  const answer = cedar.checkParsePolicySet({ staticPolicies: row.text });
  if (answer.type !== 'success') throw new Error(`the engine refuses the Cedar subset: ${JSON.stringify(answer.errors)}`);
  const engineNs = bestNs(() => cedar.checkParsePolicySet({ staticPolicies: row.text }));
  const oursMbs = mbs(row.full_bytes, row.full_ns);
  const engineMbs = mbs(row.cedar_bytes, engineNs);
  const ratio = oursMbs / engineMbs;
  worst = Math.min(worst, ratio);
  console.log(`${String(row.count).padStart(8)}  ${oursMbs.toFixed(2).padStart(9)} (${mbs(row.full_bytes, row.read_ns).toFixed(2).padStart(6)})` +
              `  ${mbs(row.cedar_bytes, row.cedar_ns).toFixed(2).padStart(20)}  ${engineMbs.toFixed(2).padStart(11)}` +
              `  ${ratio.toFixed(2).padStart(5)}  ${(row.full_ns / row.count / 1e3).toFixed(2).padStart(14)}` +
              `  ${mbs(row.full_bytes, row.runtime_ns).toFixed(2).padStart(28)}`);
}
console.log(`lowest ratio ours / engine: ${worst.toFixed(2)}`);
