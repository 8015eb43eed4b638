// Drives the real `vorlu lsp` the way an editor does: through the protocol
// client library that editors built on vscode-languageclient use
// (vscode-languageserver-protocol, pinned in editors/vscode/package-lock.json),
// over the server's standard input and output.
//
// Usage: node client_test.js <vorlu executable> <repository root>
// Exits 77 (skipped) when the npm packages of editors/vscode are not installed.
'use strict';

const assert = require('node:assert/strict');
const cp = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const [vorlu, root] = process.argv.slice(2);
let rpc;
try {
  rpc = require(path.resolve(root, 'editors/vscode/node_modules/vscode-languageserver-protocol/node'));
} catch {
  console.log('skipped: run `npm ci` in editors/vscode (scripts/setup.sh does with VORLU_TEST=1)');
  process.exit(77);
}

const FLEET = fs.readFileSync(path.join(__dirname, 'fleet.vrl'), 'utf8');
const URI = 'file:///work/fleet.vrl';

// -- a client session -------------------------------------------------------

/** Starts the server and connects a protocol client to it; a test that
 *  fails before closing the session still ends the server. */
function connect(t) {
  const proc = cp.spawn(vorlu, ['lsp'], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => { if (proc.exitCode === null) proc.kill(); });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const conn = rpc.createProtocolConnection(new rpc.StreamMessageReader(proc.stdout),
                                            new rpc.StreamMessageWriter(proc.stdin));
  const waiting = [];
  conn.onNotification(rpc.PublishDiagnosticsNotification.type, (p) => {
    const i = waiting.findIndex((w) => w.uri === p.uri);
    if (i >= 0) waiting.splice(i, 1)[0].resolve(p.diagnostics);
  });
  conn.listen();
  const session = {
    proc, conn, exited,
    /** The diagnostics published after the next open or change of the uri. */
    nextDiagnostics(uri) { return new Promise((resolve) => waiting.push({ uri, resolve })); },
    async initialize() {
      return conn.sendRequest(rpc.InitializeRequest.type, { processId: process.pid, rootUri: null, capabilities: {} })
        .then((r) => { conn.sendNotification(rpc.InitializedNotification.type, {}); return r; });
    },
    async open(uri, text) {
      const published = session.nextDiagnostics(uri);
      conn.sendNotification(rpc.DidOpenTextDocumentNotification.type,
                            { textDocument: { uri, languageId: 'vorlu', version: 1, text } });
      return published;
    },
    async change(uri, version, text) {
      const published = session.nextDiagnostics(uri);
      conn.sendNotification(rpc.DidChangeTextDocumentNotification.type,
                            { textDocument: { uri, version }, contentChanges: [{ text }] });
      return published;
    },
    async close() {
      await conn.sendRequest(rpc.ShutdownRequest.type);
      conn.sendNotification(rpc.ExitNotification.type);
      const code = await exited;
      conn.dispose();
      return code;
    },
  };
  return session;
}

/** The position of the `nth` occurrence of needle in text, plus `delta`
 *  characters. JavaScript strings count UTF-16 code units, as the protocol does. */
function at(text, needle, nth = 0, delta = 0) {
  let index = -1;
  for (let i = 0; i <= nth; i++) {
    index = text.indexOf(needle, index + 1);
    assert.notEqual(index, -1, `'${needle}' #${nth} is not in the text`);
  }
  index += delta;
  const before = text.slice(0, index);
  const line = before.split('\n').length - 1;
  return { line, character: index - (before.lastIndexOf('\n') + 1) };
}

function span(text, needle, nth = 0, delta = 0, length = needle.length - delta) {
  const start = at(text, needle, nth, delta);
  return { start, end: { line: start.line, character: start.character + length } };
}

const doc = { uri: URI };

// -- the tests --------------------------------------------------------------

test('the server answers as an LSP 3.17 server of full documents', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  const init = await s.initialize();
  const caps = init.capabilities;
  assert.equal(caps.positionEncoding, 'utf-16');
  assert.deepEqual(caps.textDocumentSync, { openClose: true, change: rpc.TextDocumentSyncKind.Full });
  for (const provider of ['documentSymbolProvider', 'definitionProvider', 'referencesProvider', 'hoverProvider'])
    assert.equal(caps[provider], true, provider);
  assert.deepEqual(caps.completionProvider.triggerCharacters, ['.']);
  assert.equal(await s.close(), 0);
});

test('diagnostics come from the stages of check, at UTF-16 positions', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  await s.initialize();
  const E = rpc.DiagnosticSeverity.Error, W = rpc.DiagnosticSeverity.Warning;
  // [source, its diagnostics: [the text covered, its occurrence, severity, stage, message]]
  const cases = [
    ['transmit("fine")\n', []],
    ['x = "é😀" $\n', [['$', 0, E, 'lex', 'Unrecognized token: "$"']]],
    ['// 😀😀\nsystem S { launch() { x = } }\n', [['}', 0, E, 'parse', 'Unexpected token: Some(RBrace)']]],
    ['fs.airlock("/etc/passwd")\n',
     [['"/etc/passwd"', 0, E, 'permit', "Security Breach: No permit for '/etc/passwd' (requires fs.read)."]]],
    ['system S {\n  w(a) { }\n  launch() {\n    spawn w(1, 2)\n  }\n}\n',
     [['spawn w(1, 2)', 0, E, 'compile', "spawn: 'w' expects 1 args, got 2"]]],
    ['system S {\n  permit fs.read("/tmp/")\n  f(a, b) {\n    return a\n    transmit("😀")\n  }\n' +
     '  launch() {\n    x = f(1, 2)\n  }\n}\n',
     [['permit fs.read("/tmp/")', 0, W, 'permit', 'unused permit fs.read("/tmp/"): no call needs it'],
      ['b', 0, W, 'compile', "unused parameter 'b'"],
      ['transmit("😀")', 0, W, 'parse', "unreachable code after 'return'"],
      ['x', 0, W, 'compile', "unused variable 'x'"]]],
  ];
  for (const [i, [source, expected]] of cases.entries()) {
    const uri = `file:///work/case${i}.vrl`;
    const diagnostics = await s.open(uri, source);
    assert.deepEqual(diagnostics, expected.map(([covered, nth, severity, code, message]) => ({
      range: span(source, covered, nth), severity, source: 'vorlu', code, message,
    })), source);
  }
  // Editing: a change that mends the program clears its diagnostics, one that
  // breaks it again brings them back, and closing clears them.
  const uri = 'file:///work/edited.vrl';
  assert.equal((await s.open(uri, 'transmit((1)\n')).length, 1);
  assert.deepEqual(await s.change(uri, 2, 'transmit((1))\n'), []);
  assert.equal((await s.change(uri, 3, 'transmit((1))\n$')).length, 1);
  const cleared = s.nextDiagnostics(uri);
  s.conn.sendNotification(rpc.DidCloseTextDocumentNotification.type, { textDocument: { uri } });
  assert.deepEqual(await cleared, []);
  assert.equal(await s.close(), 0);
});

test('document symbols: systems, functions, capsules, methods and fields', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  await s.initialize();
  await s.open(URI, FLEET);
  const symbols = await s.conn.sendRequest(rpc.DocumentSymbolRequest.type, { textDocument: doc });
  const K = rpc.SymbolKind;
  const outline = (list) => list.map((x) => [x.name, x.kind, ...(x.children.length ? [outline(x.children)] : [])]);
  assert.deepEqual(outline(symbols), [
    ['Craft', K.Class, [['name', K.Field], ['crew', K.Field], ['board', K.Method]]],
    ['Probe', K.Class, [['range', K.Field], ['scan', K.Method]]],
    ['Fleet', K.Namespace, [['total', K.Function], ['launch', K.Function]]],
  ]);
  const fleet = symbols[2];
  assert.deepEqual(fleet.selectionRange, span(FLEET, 'Fleet'));
  assert.deepEqual(fleet.range.start, at(FLEET, 'system Fleet'));
  assert.deepEqual(fleet.range.end, { line: FLEET.split('\n').length - 2, character: 1 });
  assert.deepEqual(fleet.children[0].range, { start: at(FLEET, 'total(a, b)'), end: at(FLEET, 'return sum\n  }', 0, 14) });
  assert.equal(fleet.children[0].detail, '(a, b)');
  assert.equal(symbols[1].detail, 'extends Craft');
  assert.equal(await s.close(), 0);
});

test('go to definition and find references', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  await s.initialize();
  await s.open(URI, FLEET);
  // [the use: needle, occurrence, offset into it] -> [the declaration: needle, occurrence]
  const definitions = [
    [['total(1, 2)', 0, 2], ['total', 0]],          // a function, from a call
    [['spawn total', 0, 8], ['total', 0]],          // from spawn
    [['board(3)', 0, 0], ['board', 0]],             // a method, from a call on an object
    [['Probe {', 0, 1], ['Probe', 0]],              // a capsule, from its constructor
    [['extends Craft', 0, 9], ['Craft', 0]],        // from extends
    [['return sum', 0, 7], ['sum', 0]],             // a local variable
    [['depth * self', 0, 0], ['depth', 0]],         // a parameter
    [['k + count', 0, 0], ['k', 0]],                // a closure's parameter
    [['k + count', 0, 4], ['count', 0]],            // captured by the closure
    [['twice(count)', 0, 7], ['count', 0]],
    [['self.range', 0, 5], ['range', 0]],           // a field
    [['crew: 0', 0, 0], ['crew', 0]],               // a field in a constructor, declared by the parent
  ];
  for (const [[use, nth, delta], [decl, declNth]] of definitions) {
    const found = await s.conn.sendRequest(rpc.DefinitionRequest.type,
                                           { textDocument: doc, position: at(FLEET, use, nth, delta) });
    assert.deepEqual(found, [{ uri: URI, range: span(FLEET, decl, declNth) }], `definition of '${use}'`);
  }
  const nowhere = await s.conn.sendRequest(rpc.DefinitionRequest.type,
                                           { textDocument: doc, position: at(FLEET, 'fs.airlock', 0, 4) });
  assert.deepEqual(nowhere, [], 'a system call has no declaration in the program');

  // [the name: needle, occurrence, offset] -> every place it is used
  const references = [
    [['count =', 0, 0], [['count', 0], ['count', 1], ['count', 2]]],
    [['total(a', 0, 0], [['total', 0], ['total', 1], ['total', 2]]],
    [['sum =', 0, 0], [['sum', 0], ['sum', 1]]],
    [['n) {', 0, 0], [['n) {', 0, 0, 1], ['+ n', 0, 2, 1]]],
  ];
  for (const [[name, nth, delta], uses] of references) {
    const position = at(FLEET, name, nth, delta);
    const all = await s.conn.sendRequest(rpc.ReferencesRequest.type,
                                         { textDocument: doc, position, context: { includeDeclaration: true } });
    const want = uses.map(([needle, n, d = 0, len]) => ({ uri: URI, range: span(FLEET, needle, n, d, len) }));
    assert.deepEqual(all, want, `references of '${name}'`);
    const uses_only = await s.conn.sendRequest(rpc.ReferencesRequest.type,
                                               { textDocument: doc, position, context: { includeDeclaration: false } });
    assert.deepEqual(uses_only, want.slice(1), `references of '${name}' without its declaration`);
  }
  assert.equal(await s.close(), 0);
});

test('hover: parameters, fields and parent, permits of system calls', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  await s.initialize();
  await s.open(URI, FLEET);
  // [needle, occurrence, offset] -> the whole markdown text
  const hovers = [
    [['total(1, 2)', 0, 0], '```vorlu\ntotal(a, b)\n```\nfunction, 2 parameters, in system `Fleet`'],
    [['Probe {', 0, 0],
     '```vorlu\ncapsule Probe extends Craft\n```\nfields: `range`\n\nfields from `Craft`: `name`, `crew`\n\n' +
     'methods: `scan(depth)`'],
    [['board(3)', 0, 0], '```vorlu\nCraft.board(n)\n```\nmethod of capsule `Craft`'],
    [['k + count', 0, 4], 'local variable `count` of `launch`'],
    [['depth *', 0, 0], 'parameter `depth` of `Probe.scan`'],
    [['airlock', 0, 0],
     '```vorlu\nfs.airlock\n```\nsystem call; needs the permit `fs.read`\n\n' +
     'declared: `permit fs.read("/tmp/fleet/")`\n\n"/tmp/fleet/log.txt" is covered by a declared permit'],
    [['sleep', 0, 0],
     '```vorlu\ntime.sleep\n```\nsystem call; needs the permit `time.sleep`\n\n' +
     'this program declares no `time.sleep` permit'],
  ];
  for (const [[needle, nth, delta], markdown] of hovers) {
    const position = at(FLEET, needle, nth, delta);
    const hover = await s.conn.sendRequest(rpc.HoverRequest.type, { textDocument: doc, position });
    assert.ok(hover, `hover over '${needle}'`);
    assert.deepEqual(hover.contents, { kind: 'markdown', value: markdown }, `hover over '${needle}'`);
  }
  const blank = await s.conn.sendRequest(rpc.HoverRequest.type, { textDocument: doc, position: { line: 0, character: 3 } });
  assert.equal(blank, null, 'a comment has nothing to show');
  assert.equal(await s.close(), 0);
});

test('completion: keywords, names in scope, calls of fs, net and time', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  await s.initialize();
  // The fleet with a line being typed in launch, after `count` is assigned.
  const typing = (line) => FLEET.replace('    transmit(twice(count))\n', `    transmit(twice(count))\n    ${line}\n`);
  const complete = async (line) => {
    const text = typing(line);
    await s.change(URI, 2, text).catch(() => {});
    return s.conn.sendRequest(rpc.CompletionRequest.type,
                              { textDocument: doc, position: at(text, `    ${line}\n`, 0, 4 + line.length) });
  };
  await s.open(URI, FLEET);
  const labels = (list) => list.items.map((i) => i.label);

  assert.deepEqual(labels(await complete('fs.')), ['airlock', 'write', 'exists', 'delete']);
  assert.deepEqual(labels(await complete('net.f')), ['fetch', 'post', 'listen', 'accept', 'recv', 'send', 'close', 'handoff']);
  assert.deepEqual(labels(await complete('time.')), ['now', 'format', 'diff', 'sleep', 'parse', 'components']);
  const sleep = (await complete('time.')).items.find((i) => i.label === 'sleep');
  assert.equal(sleep.detail, 'system call, needs the permit time.sleep');

  assert.deepEqual(labels(await complete('probe.')).sort(), ['board', 'crew', 'name', 'range', 'scan']);

  const names = await complete('co');
  const kinds = new Map(names.items.map((i) => [i.label, i.kind]));
  const K = rpc.CompletionItemKind;
  for (const [label, kind] of [['orbit', K.Keyword], ['spawn', K.Keyword], ['Vacuum', K.Keyword],
                               ['probe', K.Variable], ['count', K.Variable], ['twice', K.Variable],
                               ['total', K.Function], ['Craft', K.Class], ['Probe', K.Class],
                               ['fs', K.Module], ['net', K.Module], ['time', K.Module]])
    assert.equal(kinds.get(label), kind, label);
  for (const hidden of ['sum', 'a', 'depth', 'k', 'log'])
    assert.ok(!kinds.has(hidden), `'${hidden}' is not in scope there`);
  assert.equal(await s.close(), 0);
});

test('bad requests get JSON-RPC errors and the server carries on', { timeout: 30000 }, async (t) => {
  const s = connect(t);
  const early = await s.conn.sendRequest(rpc.HoverRequest.type, { textDocument: doc, position: { line: 0, character: 0 } })
    .then(() => null, (e) => e.code);
  assert.equal(early, -32002, 'a request before initialize');
  await s.initialize();
  await s.open(URI, FLEET);
  const code = (promise) => promise.then(() => null, (e) => e.code);
  const hover = (params) => s.conn.sendRequest(rpc.HoverRequest.type, params);
  assert.equal(await code(hover({ textDocument: doc, position: { line: -1, character: 0 } })), -32602);
  assert.equal(await code(hover({ textDocument: doc, position: { line: 1.5, character: 0 } })), -32602);
  assert.equal(await code(hover({ textDocument: doc })), -32602);
  assert.equal(await code(hover({ textDocument: { uri: 'file:///never/opened.vrl' }, position: { line: 0, character: 0 } })), -32602);
  assert.equal(await code(s.conn.sendRequest('vorlu/unknown', {})), -32601);
  // Positions past a line's end or past the last line are clamped, as the
  // protocol asks.
  assert.equal(await hover({ textDocument: doc, position: { line: 100000, character: 5 } }), null);
  const past = await s.conn.sendRequest(rpc.DefinitionRequest.type,
                                        { textDocument: doc, position: { line: at(FLEET, 'total(1').line, character: 9999 } });
  assert.deepEqual(past, []);
  assert.equal(await s.close(), 0);
});

/** Writes raw bytes to a fresh server and collects what it answers until it ends. */
function rawSession(bytes) {
  return new Promise((resolve) => {
    const proc = cp.spawn(vorlu, ['lsp'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const chunks = [];
    proc.stdout.on('data', (c) => chunks.push(c));
    proc.on('exit', (status) => {
      const out = Buffer.concat(chunks).toString('utf8');
      const messages = [];
      for (let rest = out; rest.length;) {
        const m = /^Content-Length: (\d+)\r\n\r\n/.exec(rest);
        assert.ok(m, `a framed message: ${JSON.stringify(rest.slice(0, 80))}`);
        const body = Buffer.from(rest.slice(m[0].length), 'utf8').subarray(0, Number(m[1])).toString('utf8');
        messages.push(JSON.parse(body));
        rest = rest.slice(m[0].length + body.length);
      }
      resolve({ status, messages });
    });
    proc.stdin.end(bytes);
  });
}

const frame = (body) => `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const request = (id, method, params = {}) => frame(JSON.stringify({ jsonrpc: '2.0', id, method, params }));

test('malformed input: every frame is answered and nothing stops the server', { timeout: 30000 }, async (t) => {
  const deep = '['.repeat(200000) + ']'.repeat(200000);
  const bigText = 'transmit("x")\n'.repeat(20000) + '('.repeat(100000);
  const { status, messages } = await rawSession(
    request(1, 'initialize') +
    frame('{"jsonrpc": "2.0", "id": 2, "method": ') +           // cut short
    frame(deep) +                                              // deeply nested, but no object
    frame('[1, 2]') +                                          // a batch: not used by the protocol
    'X-Nothing: 1\r\n\r\n' +                                   // no length
    frame(JSON.stringify({ jsonrpc: '2.0', id: { a: 1 }, method: 'shutdown' })) +
    frame(JSON.stringify({ jsonrpc: '2.0', id: 3, method: 7 })) +
    frame(JSON.stringify({ jsonrpc: '2.0', method: 'textDocument/didOpen',
                           params: { textDocument: { uri: 'file:///big.vrl', text: bigText } } })) +
    request(4, 'textDocument/documentSymbol', { textDocument: { uri: 'file:///big.vrl' } }) +
    request(5, 'textDocument/completion', { textDocument: { uri: 'file:///big.vrl' }, position: { line: 20000, character: 50000 } }) +
    frame(JSON.stringify({ jsonrpc: '2.0', method: 'textDocument/didChange',
                           params: { textDocument: { uri: 'file:///big.vrl' }, contentChanges: 'all' } })) +
    request(6, 'shutdown') + request(7, 'textDocument/hover') +
    frame(JSON.stringify({ jsonrpc: '2.0', method: 'exit' })));
  const answers = messages.filter((m) => m.method === undefined).map((m) => [m.id, m.error ? m.error.code : 'ok']);
  assert.deepEqual(answers, [
    [1, 'ok'], [null, -32700], [null, -32600], [null, -32600], [null, -32600], [null, -32600], [3, -32600],
    [4, 'ok'], [5, 'ok'], [6, 'ok'], [7, -32600],
  ]);
  const published = messages.filter((m) => m.method === 'textDocument/publishDiagnostics');
  assert.equal(published.length, 1);
  assert.equal(published[0].params.diagnostics[0].code, 'parse');
  assert.equal(status, 0, 'exit after shutdown');
});

test('the server ends with status 1 when its input ends without shutdown, or at a huge frame', { timeout: 30000 }, async (t) => {
  assert.equal((await rawSession(request(1, 'initialize'))).status, 1);
  const huge = await rawSession(request(1, 'initialize') + 'Content-Length: 99999999999999999999999\r\n\r\n{}');
  assert.deepEqual(huge.messages.map((m) => m.id), [1]);
  assert.equal(huge.status, 1);
});
