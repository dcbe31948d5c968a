// The official engine's time for the schema benchmark's inputs:
//   build/bench/cedar_schema/cedar_schema_bench --dump DIR
//   node bench/cedar_schema/oracle_bench.cjs DIR
// Needs the oracle installed (cd tests/oracle && npm ci). Per size, the
// median of three runs of each call, in ms, on the texts our benchmark reads:
// schema text to JSON (schemaToJson: parse, then write JSON), JSON to text
// (schemaToText: read JSON, then print) and checkParseSchema on the text
// (parse, then build the validator schema). Each includes crossing into the
// WebAssembly module with the whole text.
'use strict';
const fs = require('fs');
const path = require('path');
const cedar = require(path.join(__dirname, '../../tests/oracle/node_modules/@cedar-policy/cedar-wasm/nodejs'));

function median(f) {
  const times = [];
  let answer;
  for (let i = 0; i < 3; i++) {
    const t0 = process.hrtime.bigint();
    try {
      answer = f();
    } catch (e) {
      // The engine recurses over the parent ring and may run out of stack.
      return `failed: ${String(e).slice(0, 60)}`;
    }
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  const ok = answer && answer.type === 'success';
  return `${times[1].toFixed(1)}${ok ? '' : ' (' + JSON.stringify(answer).slice(0, 80) + ')'}`;
}

const dir = process.argv[2];
console.log('types  schemaToJson ms  schemaToText ms  checkParseSchema ms');
for (const types of fs.readdirSync(dir).map(Number).sort((a, b) => a - b)) {
  const text = fs.readFileSync(path.join(dir, String(types), 'schema.cedarschema'), 'utf8');
  const json = JSON.parse(fs.readFileSync(path.join(dir, String(types), 'schema.json'), 'utf8'));
  const row = [types, median(() => cedar.schemaToJson(text)), median(() => cedar.schemaToText(json)),
               median(() => cedar.checkParseSchema(text))];
  console.log(row.join('  '));
}
