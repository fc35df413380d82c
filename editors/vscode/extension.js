// Starts velmor-lsp for Velmor documents through VS Code's language client. The highlighting
// needs none of this; the client library comes from `npm install` in this folder.
'use strict';
const vscode = require('vscode');

let client;

function activate(context) {
  let lc;
  try {
    lc = require('vscode-languageclient/node');
  } catch (e) {
    vscode.window.showWarningMessage(
      'Velmor: the language server is off until `npm install` is run in the extension folder.');
    return;
  }
  const command = vscode.workspace.getConfiguration('velmor').get('serverPath') || 'velmor-lsp';
  client = new lc.LanguageClient('velmor', 'Velmor language server',
    { command, transport: lc.TransportKind.stdio },
    { documentSelector: [{ scheme: 'file', language: 'velmor' }, { scheme: 'untitled', language: 'velmor' }] });
  context.subscriptions.push({ dispose: () => client && client.stop() });
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
