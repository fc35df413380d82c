// The VS Code extension's start-up (editors/vscode/extension.js) with the real language
// client library against velmor-lsp. VS Code itself is not at hand: `vscode` is a stand-in
// that offers what the client library touches and records what the extension shows. Checks
// that activation starts the server named by the setting velmor.serverPath and completes the
// protocol's handshake, that deactivation shuts it down, and that without the client library
// the extension says the server is off instead of failing.
// Usage: node vscode-client.js REPO-ROOT VELMOR-LSP
'use strict';
const Module = require('module');
const path = require('path');

const [root, server] = process.argv.slice(2);
// The client library comes from this folder's packages (node-deps.sh), not the extension's.
process.env.NODE_PATH = path.join(__dirname, 'node_modules');
Module._initPaths();

const noop = () => ({ dispose() {} });
// Any member the client library asks for that is not given below: a function returning a
// disposable, itself with members of the same kind.
function anything() {
  return new Proxy(function () { return anything(); }, {
    get: (t, p) => (p === 'then' ? undefined : p === 'dispose' ? () => {} : anything()),
  });
}
function withDefault(given) {
  return new Proxy(given, { get: (t, p) => (p in t ? t[p] : anything()) });
}
class EventEmitter {
  constructor() { this.listeners = []; this.event = (f) => { this.listeners.push(f); return { dispose() {} }; }; }
  fire(e) { this.listeners.forEach((f) => f(e)); }
  dispose() {}
}
class Disposable {
  constructor(f) { this.f = f; }
  dispose() { if (this.f) this.f(); }
  static from(...ds) { return new Disposable(() => ds.forEach((d) => d.dispose && d.dispose())); }
}
const warnings = [];
const workspaceEvents = ['onDidOpenTextDocument', 'onDidChangeTextDocument', 'onDidCloseTextDocument',
  'onDidSaveTextDocument', 'onWillSaveTextDocument', 'onDidChangeConfiguration',
  'onDidChangeWorkspaceFolders', 'onDidCreateFiles', 'onDidRenameFiles', 'onDidDeleteFiles',
  'onWillCreateFiles', 'onWillRenameFiles', 'onWillDeleteFiles', 'onDidOpenNotebookDocument',
  'onDidChangeNotebookDocument', 'onDidSaveNotebookDocument', 'onDidCloseNotebookDocument'];
const workspace = { workspaceFolders: undefined, textDocuments: [], notebookDocuments: [],
  getConfiguration: (section) => ({ get: (key) => (section === 'velmor' && key === 'serverPath' ? server : undefined) }) };
for (const e of workspaceEvents) workspace[e] = noop;
const vscode = withDefault({
  version: '1.90.0',
  EventEmitter,
  Disposable,
  workspace: withDefault(workspace),
  window: withDefault({
    showWarningMessage: (m) => { warnings.push(m); },
    createOutputChannel: () => ({ append() {}, appendLine() {}, show() {}, clear() {}, replace() {}, dispose() {} }),
    activeTextEditor: undefined,
    visibleTextEditors: [],
    onDidChangeActiveTextEditor: noop,
    onDidChangeVisibleTextEditors: noop,
    tabGroups: { all: [], onDidChangeTabs: noop },
  }),
  languages: withDefault({
    createDiagnosticCollection: () => ({ set() {}, delete() {}, clear() {}, forEach() {}, dispose() {} }),
    match: () => 10,
  }),
  env: { appName: 'stand-in', language: 'en', machineId: 'm', sessionId: 's' },
  commands: { registerCommand: noop, executeCommand: async () => undefined },
});

let hideClient = false;
const load = Module._load;
Module._load = function (request, ...rest) {
  if (request === 'vscode') return vscode;
  if (hideClient && request.startsWith('vscode-languageclient')) throw new Error(`Cannot find module '${request}'`);
  return load.call(this, request, ...rest);
};
const extensionFile = path.join(root, 'editors', 'vscode', 'extension.js');

let failures = 0;
function check(ok, what) {
  if (!ok) { console.error(`FAILED: ${what}`); failures++; }
}

(async () => {
  const extension = require(extensionFile);
  const subscriptions = [];
  const started = extension.activate({ subscriptions });
  check(started && typeof started.then === 'function', 'activation starts the client');
  await Promise.race([started, new Promise((_, no) => setTimeout(() => no(new Error('no handshake in 20 s')), 20000))]);
  check(subscriptions.length === 1, 'the client is among the subscriptions, to be stopped with the extension');
  check(warnings.length === 0, `no warning while the client library is there (got: ${warnings})`);
  await extension.deactivate();

  // Without the client library: a warning, and the highlighting goes on without a server.
  delete require.cache[require.resolve(extensionFile)];
  hideClient = true;
  const bare = require(extensionFile);
  check(bare.activate({ subscriptions: [] }) === undefined, 'no client is started without the library');
  check(warnings.length === 1 && /npm install/.test(warnings[0]), `the warning names npm install (got: ${warnings})`);
  check(bare.deactivate() === undefined, 'deactivating without a client does nothing');

  if (!failures) console.log('the extension starts velmor-lsp through the language client and stops it');
  process.exit(failures ? 1 : 0);
})().catch((e) => { console.error(`FAILED: ${e.stack || e}`); process.exit(1); });
