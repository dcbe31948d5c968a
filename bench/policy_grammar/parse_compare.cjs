// Policy text parsing, ours beside the official engine, in one run: the
// realistic policy set at 100, 1,000 and 10,000 policies. We parse the whole
// text (temporal blocks included) into policies; the engine parses the Cedar
// subset of the same set (checkParsePolicySet: text to policy set). Build the
// benchmark (`make bench` builds and runs it, or build the target
// policy_parse_compare), install the oracle (cd tests/oracle && npm ci), then:
//   node bench/policy_grammar/parse_compare.cjs [build/bench/policy_grammar/policy_parse_compare]
// Prints MB/s of both sides and the ratio ours / engine, in wall time and in
// CPU time (the steadier figure on a shared machine), the load average, our
// time per policy
// at each size (flat when parsing is linear), and the PEG runtime's grammar
// run alone on the same text (the reading the hand-written reader replaces).
// Without the engine installed, the engine's columns say n/a.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const cedar = require('../engine.cjs').loadEngine();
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
// least disturbed by other work on the machine. Also the best round's CPU
// time of the process per call (all its threads, the collector's included),
// which waiting for a core on a loaded machine does not inflate.
function bestNs(once) {
  const warm = process.hrtime.bigint();
  for (let calls = 0; calls < 3 || Number(process.hrtime.bigint() - warm) < 1e9; calls++) once();
  let wall = Infinity;
  let cpu = Infinity;
  for (let r = 0; r < 7; r++) {
    let calls = 0;
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    let elapsed;
    do {
      once();
      calls++;
      elapsed = Number(process.hrtime.bigint() - t0);
    } while (elapsed < 50e6);
    const c = process.cpuUsage(c0);
    wall = Math.min(wall, elapsed / calls);
    cpu = Math.min(cpu, ((c.user + c.system) * 1e3) / calls);
  }
  return { wall, cpu };
}

const mbs = (bytes, ns) => (bytes / ns) * 1e3;  // bytes per ns -> MB/s
const f = (x) => (Number.isFinite(x) ? x.toFixed(2) : 'n/a');
let worst = Infinity;
let worstCpu = Infinity;
console.log(`load average at the start: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} (${os.cpus().length} cores)`);
console.log('policies  ours MB/s (reading only)  ours on Cedar subset  engine MB/s  ratio  ours us/policy' +
            '  PEG runtime grammar run MB/s  CPU time: ours MB/s  engine MB/s  ratio');
const na = { wall: NaN, cpu: NaN };
for (const row of ours) {
  let engine = na;
  if (cedar !== null) {
    const answer = cedar.checkParsePolicySet({ staticPolicies: row.text });
    if (answer.type !== 'success') throw new Error(`the engine refuses the Cedar subset: ${JSON.stringify(answer.errors)}`);
    engine = bestNs(() => cedar.checkParsePolicySet({ staticPolicies: row.text }));
  }
  const oursMbs = mbs(row.full_bytes, row.full_ns);
  const engineMbs = mbs(row.cedar_bytes, engine.wall);
  const ratio = oursMbs / engineMbs;
  const oursCpuMbs = mbs(row.full_bytes, row.full_cpu_ns);
  const engineCpuMbs = mbs(row.cedar_bytes, engine.cpu);
  worst = Math.min(worst, ratio);
  worstCpu = Math.min(worstCpu, oursCpuMbs / engineCpuMbs);
  console.log(`${String(row.count).padStart(8)}  ${oursMbs.toFixed(2).padStart(9)} (${mbs(row.full_bytes, row.read_ns).toFixed(2).padStart(6)})` +
              `  ${mbs(row.cedar_bytes, row.cedar_ns).toFixed(2).padStart(20)}  ${f(engineMbs).padStart(11)}` +
              `  ${f(ratio).padStart(5)}  ${(row.full_ns / row.count / 1e3).toFixed(2).padStart(14)}` +
              `  ${mbs(row.full_bytes, row.runtime_ns).toFixed(2).padStart(28)}` +
              `  ${oursCpuMbs.toFixed(2).padStart(19)}  ${f(engineCpuMbs).padStart(11)}  ${f(oursCpuMbs / engineCpuMbs).padStart(5)}`);
}
console.log(`load average at the end: ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
if (cedar !== null) console.log(`lowest ratio ours / engine: ${f(worst)} (CPU time: ${f(worstCpu)})`);
