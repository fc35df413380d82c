// Edits a generated program in velmor-lsp the way an editor does and measures the server:
// the time from each change to its diagnostics, and the server's resident memory as the
// edits go on. Usage: node edits.js VELMOR-LSP [LINES] [EDITS]
//   LINES  length of the generated program (5000)
//   EDITS  number of changes (10000); memory is read at edit 1,000 and at the last
// Each change types or deletes one character somewhere in the program, so that about half
// of the versions do not parse (as while typing), and every version is checked.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');

const [server, linesArg, editsArg] = process.argv.slice(2);
const LINES = Number(linesArg || 5000);
const EDITS = Number(editsArg || 10000);

// A program of LINES lines: functions, tables, case/when, a layer and a macro.
function program(lines) {
  const out = ['@@sign(v) { if v < 0 then "-" else if v == 0 then "0" else "+" };',
    '@macro twice(e) { e + e };'];
  let i = 0;
  while (out.length < lines - 1) {
    out.push(`let f${i}(n, acc) {`,
      `  # step ${i}: sum the list, doubled`,
      `  case n when {car: h, cdr: t}: f${i}(t, acc + twice(h))`,
      `         when _: acc ~ " λ😀 " ~ @sign(acc * ${i})`,
      `};`,
      `let v${i} = f${i}({car: ${i}, cdr: {car: 2, cdr: {}}}, 0);`);
    i++;
  }
  out.push('print(v0)');
  return out.slice(0, lines).join('\n') + '\n';
}

function frame(obj) {
  const b = Buffer.from(JSON.stringify(obj), 'utf8');
  return Buffer.concat([Buffer.from(`Content-Length: ${b.length}\r\n\r\n`), b]);
}

const child = spawn(server, [], { stdio: ['pipe', 'pipe', 'inherit'] });
let buf = Buffer.alloc(0);
let onMessage = null;
child.stdout.on('data', (d) => {
  buf = Buffer.concat([buf, d]);
  for (;;) {
    const sep = buf.indexOf('\r\n\r\n');
    if (sep < 0) return;
    const n = Number(/Content-Length: (\d+)/.exec(buf.slice(0, sep).toString())[1]);
    if (buf.length < sep + 4 + n) return;
    const msg = JSON.parse(buf.slice(sep + 4, sep + 4 + n).toString('utf8'));
    buf = buf.slice(sep + 4 + n);
    if (onMessage) onMessage(msg);
  }
});
function waitFor(pred) {
  return new Promise((resolve) => { onMessage = (m) => { if (pred(m)) { onMessage = null; resolve(m); } }; });
}
function rssKiB() {
  const s = fs.readFileSync(`/proc/${child.pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(s)[1]);
}

(async () => {
  const uri = 'file:///bench.vel';
  let text = program(LINES);
  let lines = text.split('\n');
  child.stdin.write(frame({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { capabilities: {} } }));
  await waitFor((m) => m.id === 1);
  child.stdin.write(frame({ jsonrpc: '2.0', method: 'initialized', params: {} }));
  child.stdin.write(frame({ jsonrpc: '2.0', method: 'textDocument/didOpen',
    params: { textDocument: { uri, languageId: 'velmor', version: 1, text } } }));
  await waitFor((m) => m.method === 'textDocument/publishDiagnostics');
  const times = [];
  let rssAt1000 = null;
  let broken = 0;
  let pending = null; // the character typed last, deleted by the next edit
  for (let e = 1; e <= EDITS; e++) {
    let change;
    if (pending) {
      change = { range: { start: pending, end: { line: pending.line, character: pending.character + 1 } }, text: '' };
      pending = null;
    } else {
      const line = (e * 7919) % (lines.length - 1);
      const ch = Math.min(lines[line].length, (e * 31) % 40);
      pending = { line, character: ch };
      change = { range: { start: pending, end: pending }, text: 'x(;'[e % 3] };
    }
    const t0 = process.hrtime.bigint();
    child.stdin.write(frame({ jsonrpc: '2.0', method: 'textDocument/didChange',
      params: { textDocument: { uri, version: e + 1 }, contentChanges: [change] } }));
    const d = await waitFor((m) => m.method === 'textDocument/publishDiagnostics' && m.params.version === e + 1);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (d.params.diagnostics.length) broken++;
    if (e === 1000) rssAt1000 = rssKiB();
  }
  const rssEnd = rssKiB();
  child.stdin.write(frame({ jsonrpc: '2.0', id: 2, method: 'shutdown' }));
  await waitFor((m) => m.id === 2);
  child.stdin.write(frame({ jsonrpc: '2.0', method: 'exit' }));
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(1);
  console.log(`program: ${LINES} lines, ${Buffer.byteLength(text)} bytes; ${EDITS} edits, ${broken} versions with a syntax error`);
  console.log(`change to diagnostics (ms): median ${q(0.5)}, p95 ${q(0.95)}, max ${q(1 - 1e-9)}`);
  if (rssAt1000 !== null) {
    console.log(`server memory (RSS): ${(rssAt1000 / 1024).toFixed(1)} MiB at edit 1000, ${(rssEnd / 1024).toFixed(1)} MiB at edit ${EDITS} (${(100 * (rssEnd - rssAt1000) / rssAt1000).toFixed(1)}%)`);
  }
})();
