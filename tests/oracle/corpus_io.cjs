// Reading and writing the corpus and golden JSON Lines files.
'use strict';
const fs = require('fs');
const path = require('path');

const readJsonl = (file) =>
  fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));

const writeJsonl = (file, rows) => fs.writeFileSync(file, rows.map((r) => JSON.stringify(r)).join('\n') + '\n');

// [{name, cases}] for every corpus file, in name order.
function corpusFiles(dir) {
  return fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl')).sort()
    .map((f) => ({ name: f, cases: readJsonl(path.join(dir, f)) }));
}

// A small seeded generator (mulberry32): the corpus generators use it so that
// rerunning one rewrites the same file. Answers numbers in [0, 1).
function mulberry32(seed) {
  return () => {
    seed |= 0; seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { readJsonl, writeJsonl, corpusFiles, mulberry32 };
