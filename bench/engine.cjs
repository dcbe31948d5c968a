// The official engine for the benchmarks that measure it beside ours: the
// package make bench (and make test) installs in tests/oracle/node_modules
// with npm ci from the committed lock file.
'use strict';
const path = require('path');

const dir = path.join(__dirname, '..', 'tests', 'oracle', 'node_modules', '@cedar-policy', 'cedar-wasm', 'nodejs');

// The engine's module, or null after printing one line that says why it is
// not there (the benchmark then measures our side alone, or nothing).
function loadEngine() {
  try {
    return require(dir);
  } catch (e) {
    const why = e.code === 'MODULE_NOT_FOUND' ? 'it is not installed' : String(e.message).split('\n')[0];
    console.log(`official engine not measured: ${why} (install it with: cd tests/oracle && npm ci)`);
    return null;
  }
}

module.exports = { loadEngine };
