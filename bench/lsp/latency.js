// Latency of `vorlu lsp` on a 10,000-line program, measured as an editor sees
// it: the round trip of each request through the protocol client library
// (vscode-languageserver-protocol, installed in editors/vscode by npm ci), and
// for an edit the time from the change to its published diagnostics.
//
// Usage: node bench/lsp/latency.js [path/to/vorlu] [repetitions, default 40]
// Prints the median, the 99th percentile and the slowest round trip of each
// kind in milliseconds, and exits 1 when a slowest one exceeds the 50 ms
// budget.
'use strict';

const cp = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');
const vorlu = path.resolve(process.argv[2] || path.join(root, 'build/vorlu'));
const repetitions = Number(process.argv[3] || 40);
const rpc = require(path.join(root, 'editors/vscode/node_modules/vscode-languageserver-protocol/node'));
const BUDGET_MS = 50;
const LINES = 10000;

/** A program of exactly LINES lines that `check` accepts: capsules with
 *  fields and methods, then one system of functions with locals, closures,
 *  match arms, explore blocks, system calls and calls to each other. */
function program() {
  const lines = ['capsule Craft {', '  fuel', '  name', '  refuel(amount) {',
                 '    self.fuel = self.fuel + amount', '    return self.fuel', '  }', '}'];
  for (let i = 0; i < 100; i++) {
    lines.push(`capsule Ship${i} extends Craft {`, '  cargo', `  burn${i}(amount) {`,
               '    self.fuel = self.fuel - amount', '    left = self.fuel', '    return left', '  }', '}');
  }
  lines.push('system Fleet {', '  permit fs.read("/tmp/bench/")');
  let i = 0;
  const tail = ['    return step0(a, b)', '  }', '  launch() {', '    ship = Ship0 { fuel: 1, name: "x", cargo: 2 }',
                '    transmit(ship.burn0(1))', '    transmit(step0(1, 2))', '  }', '}'];
  while (lines.length + 16 + tail.length <= LINES - 1) {
    lines.push(`  step${i}(a, b) {`, '    total = a + b', '    scale = fn(k) { return k * total }',
               '    match total {', '      0 => { transmit("zero") }', '      n => { transmit(n) }', '    }',
               '    explore {', `      data = fs.airlock("/tmp/bench/${i}.txt")`, '    } divert (e) {',
               '      transmit(e)', '    }', i === 0 ? '    return scale(total)' : `    return scale(step${i - 1}(a, b))`,
               '  }', '', `  // step ${i + 1}`);
    i++;
  }
  lines.push(`  step${i}(a, b) {`);
  while (lines.length + tail.length < LINES) lines.push('    a = a + b');
  lines.push(...tail);
  return { text: lines.join('\n') + '\n', last: i };
}

/** The value that a fraction q of the values do not exceed. */
function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

async function main() {
  const { text } = program();
  const lines = text.split('\n');
  const find = (needle, from = lines.length - 1) => {
    for (let l = from; l >= 0; l--) {
      const c = lines[l].indexOf(needle);
      if (c >= 0) return { line: l, character: c };
    }
    throw new Error(`'${needle}' not found`);
  };
  const proc = cp.spawn(vorlu, ['lsp'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const conn = rpc.createProtocolConnection(new rpc.StreamMessageReader(proc.stdout), new rpc.StreamMessageWriter(proc.stdin));
  let published = null;
  conn.onNotification(rpc.PublishDiagnosticsNotification.type, (p) => { if (published) published(p); });
  conn.listen();
  await conn.sendRequest(rpc.InitializeRequest.type, { processId: process.pid, rootUri: null, capabilities: {} });
  conn.sendNotification(rpc.InitializedNotification.type, {});
  const uri = 'file:///bench/fleet.vrl';
  const textDocument = { uri };
  const diagnosed = () => new Promise((resolve) => { published = resolve; });

  let wait = diagnosed();
  conn.sendNotification(rpc.DidOpenTextDocumentNotification.type, { textDocument: { uri, languageId: 'vorlu', version: 1, text } });
  const opened = await wait;
  const errors = opened.diagnostics.filter((d) => d.severity === rpc.DiagnosticSeverity.Error);
  if (errors.length) throw new Error(`the program does not check: ${JSON.stringify(errors)}`);

  const inLast = find("return scale(step");
  const kinds = {
    'didChange -> diagnostics': async (n) => {
      wait = diagnosed();
      conn.sendNotification(rpc.DidChangeTextDocumentNotification.type,
                            { textDocument: { uri, version: n + 2 }, contentChanges: [{ text: text + `// edit ${n}\n` }] });
      await wait;
    },
    'documentSymbol': () => conn.sendRequest(rpc.DocumentSymbolRequest.type, { textDocument }),
    'definition (function)': () => conn.sendRequest(rpc.DefinitionRequest.type,
      { textDocument, position: { line: inLast.line, character: inLast.character + 13 } }),
    'definition (local)': () => conn.sendRequest(rpc.DefinitionRequest.type, { textDocument, position: find('return scale(') }),
    'references (method fuel)': () => conn.sendRequest(rpc.ReferencesRequest.type,
      { textDocument, position: { line: 1, character: 2 }, context: { includeDeclaration: true } }),
    'references (function)': () => conn.sendRequest(rpc.ReferencesRequest.type,
      { textDocument, position: { line: inLast.line, character: inLast.character + 13 }, context: { includeDeclaration: true } }),
    'hover (capsule)': () => conn.sendRequest(rpc.HoverRequest.type, { textDocument, position: find('Ship0 {') }),
    'hover (system call)': () => conn.sendRequest(rpc.HoverRequest.type,
      { textDocument, position: { ...find('fs.airlock'), character: find('fs.airlock').character + 4 } }),
    'completion (names)': () => conn.sendRequest(rpc.CompletionRequest.type,
      { textDocument, position: { line: LINES - 4, character: 4 } }),
    'completion (members)': () => conn.sendRequest(rpc.CompletionRequest.type,
      { textDocument, position: { ...find('self.fuel - amount'), character: find('self.fuel - amount').character + 5 } }),
  };
  console.log(`vorlu lsp on a ${lines.length - 1}-line program (${text.length} bytes), ${repetitions} round trips each`);
  let over = false;
  for (const [name, run] of Object.entries(kinds)) {
    const times = [];
    for (let n = 0; n < repetitions; n++) {
      const t0 = process.hrtime.bigint();
      await run(n);
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const worst = Math.max(...times);
    over ||= worst > BUDGET_MS;
    const ms = (v) => `${v.toFixed(2).padStart(6)} ms`;
    console.log(`${name.padEnd(28)} median ${ms(percentile(times, 0.5))}   p99 ${ms(percentile(times, 0.99))}   max ${ms(worst)}`);
  }
  await conn.sendRequest(rpc.ShutdownRequest.type);
  conn.sendNotification(rpc.ExitNotification.type);
  conn.dispose();
  if (over) {
    console.log(`some round trip took longer than ${BUDGET_MS} ms`);
    process.exitCode = 1;
  }
}

main().catch((e) => { console.error(e); process.exit(2); });
