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

module.exports = { readJsonl, writeJsonl, corpusFiles };
