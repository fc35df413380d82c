// Drives velmor-lsp through a scripted session and compares every message it sends with the
// script, byte for byte. Usage: node session.js COMMAND... SESSION-FILE, where COMMAND is
// velmor-lsp, or a command that runs it (such as prlimit with a limit on memory).
//
// A session file has one item per line:
//   > JSON        a message to send (framed with its Content-Length)
//   >raw TEXT     bytes to send as they are; \r, \n, \\ and \xHH are escapes
//   >file PATH U  a didOpen of the file PATH (relative to the session file) as document U
//   >repeat N U T a didOpen of document U: the text T (escapes as for >raw) repeated to N bytes
//   < JSON        the next message the server must send
//   <match RE     the next message must match the regular expression RE (where the text
//                 depends on the build, such as how deep the stack lets the parser go)
//   ! STATUS      the server must exit with this status (after everything sent)
//   # ...         a comment; blank lines are ignored
// After each group of "<" lines the driver waits for exactly those messages before going on,
// so diagnostics (sent when input pauses) come at a fixed place.
//
// With --record before the arguments, the session is printed with what the server sent in
// place of each "<" line, for writing a new session (check every line by hand).
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
const record = args[0] === '--record';
if (record) args.shift();
const sessionFile = args.pop();
const [server, ...serverArgs] = args;
const recorded = [];
// How long a message may take: reading a 10 MB document in a sanitizer build on a busy
// machine takes seconds; a server that hangs is still caught.
const kWaitMs = 120000;
const lines = fs.readFileSync(sessionFile, 'utf8').split('\n');

function unescape(s) {
  return Buffer.from(
    s.replace(/\\(r|n|\\|x[0-9a-fA-F]{2})/g, (m, e) =>
      e === 'r' ? '\r' : e === 'n' ? '\n' : e === '\\' ? '\\' : String.fromCharCode(parseInt(e.slice(1), 16))),
    'latin1');
}
function didOpen(uri, text) {
  return frame(JSON.stringify({ jsonrpc: '2.0', method: 'textDocument/didOpen',
    params: { textDocument: { uri, languageId: 'velmor', version: 1, text } } }));
}
function frame(body) {
  const b = Buffer.from(body, 'utf8');
  return Buffer.concat([Buffer.from(`Content-Length: ${b.length}\r\n\r\n`, 'latin1'), b]);
}

const child = spawn(server, serverArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
let received = Buffer.alloc(0);
const messages = [];
let waiting = null;
child.stdout.on('data', (d) => {
  received = Buffer.concat([received, d]);
  for (;;) {
    const sep = received.indexOf('\r\n\r\n');
    if (sep < 0) break;
    const m = /Content-Length: (\d+)/.exec(received.slice(0, sep).toString('latin1'));
    if (!m) { fail(`bad frame from the server: ${received.slice(0, sep)}`); }
    const n = Number(m[1]);
    if (received.length < sep + 4 + n) break;
    messages.push(received.slice(sep + 4, sep + 4 + n).toString('utf8'));
    received = received.slice(sep + 4 + n);
  }
  if (waiting) waiting();
});
let exitStatus = null;
const exited = new Promise((resolve) => child.on('exit', (code) => { exitStatus = code; resolve(); if (waiting) waiting(); }));

let failures = 0;
function fail(msg) {
  console.error(msg);
  failures++;
}

function next(timeoutMs) {
  return new Promise((resolve) => {
    const done = () => { if (messages.length > 0 || exitStatus !== null) { waiting = null; clearTimeout(t); resolve(messages.shift()); } };
    const t = setTimeout(() => { waiting = null; resolve(undefined); }, timeoutMs);
    waiting = done;
    done();
  });
}

(async () => {
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const where = `${path.basename(sessionFile)}:${i + 1}`;
    if (record && !line.startsWith('<')) recorded.push(line);
    if (line.trim() === '' || line.startsWith('#')) continue;
    if (line.startsWith('>raw ')) {
      child.stdin.write(unescape(line.slice(5)));
    } else if (line.startsWith('>file ')) {
      const [file, uri] = line.slice(6).trim().split(/\s+/);
      const text = fs.readFileSync(path.join(path.dirname(sessionFile), file), 'utf8');
      child.stdin.write(didOpen(uri, text));
    } else if (line.startsWith('>repeat ')) {
      const m = /^>repeat (\d+) (\S+) (.*)$/.exec(line);
      const unit = unescape(m[3]).toString('utf8');
      const text = unit.repeat(Math.ceil(Number(m[1]) / Buffer.byteLength(unit)));
      child.stdin.write(didOpen(m[2], text));
    } else if (line.startsWith('> ')) {
      child.stdin.write(frame(line.slice(2)));
    } else if (line.startsWith('<match ')) {
      const got = await next(kWaitMs);
      if (record) { recorded.push(line); continue; }
      if (got === undefined || !new RegExp(line.slice(7)).test(got)) fail(`${where}: expected a match of\n  ${line.slice(7)}\ngot\n  ${got}`);
    } else if (line.startsWith('< ')) {
      const got = await next(kWaitMs);
      if (record) { recorded.push(got === undefined ? '< (nothing)' : `< ${got}`); continue; }
      if (got === undefined) { fail(`${where}: expected\n  ${line.slice(2)}\nbut the server sent nothing`); break; }
      if (got !== line.slice(2)) fail(`${where}: expected\n  ${line.slice(2)}\ngot\n  ${got}`);
    } else if (line.startsWith('! ')) {
      child.stdin.end();
      await Promise.race([exited, new Promise((r) => setTimeout(r, kWaitMs))]);
      if (String(exitStatus) !== line.slice(2).trim()) fail(`${where}: exit status ${exitStatus}, expected ${line.slice(2).trim()}`);
    } else {
      fail(`${where}: cannot read this line`);
    }
  }
  // Nothing more may come.
  await new Promise((r) => setTimeout(r, 200));
  for (const m of messages) fail(`unexpected message from the server: ${m}`);
  if (exitStatus === null) child.kill();
  if (record) {
    process.stdout.write(recorded.join('\n'));
    process.exit(0);
  }
  process.exit(failures ? 1 : 0);
})();
