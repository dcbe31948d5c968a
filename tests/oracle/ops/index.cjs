// The ops of the differential suite, one module per kind of case. Each module
// exports an object of ops; an op has
//   oracle(kase, cedar)  -> the oracle's answer fields for the case
//   compare(ours, gold, kase) -> list of {field, ours, oracle} differences
//   live(ours, cedar, kase)   -> optional; more differences found by giving
//                                our answer to the oracle (with --live only)
// To add a kind of case: add a module here and list it below, add a probe
// handler in probe/, and add a corpus file.
'use strict';
const modules = [require('./names.cjs'), require('./policy.cjs'), require('./authorize.cjs'), require('./validate.cjs')];
const ops = {};
for (const m of modules) {
  for (const [name, op] of Object.entries(m)) {
    if (ops[name]) throw new Error(`op ${name} is defined twice`);
    ops[name] = op;
  }
}
module.exports = ops;
