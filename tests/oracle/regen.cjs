// Rewrites the golden answers from the oracle after corpus edits:
//   node regen.cjs            (npm run regen)
'use strict';
const path = require('path');
const { corpusFiles, writeJsonl } = require('./corpus_io.cjs');
const { loadCedar, answerFile } = require('./runner.cjs');

const cedar = loadCedar();
for (const { name, cases } of corpusFiles(path.join(__dirname, 'corpus'))) {
  writeJsonl(path.join(__dirname, 'golden', name), answerFile(cedar, name, cases));
  console.log(`${name}: ${cases.length} answers`);
}
