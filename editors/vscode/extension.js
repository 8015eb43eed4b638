// Starts the Vorlu language server (`vorlu lsp`) for .vrl files through the
// language client, which speaks the protocol over the server's standard input
// and output. The executable is `vorlu` on the PATH unless the setting
// `vorlu.serverPath` names another one.
'use strict';

const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

let client;

function activate(context) {
  const command = vscode.workspace.getConfiguration('vorlu').get('serverPath') || 'vorlu';
  const server = { command, args: ['lsp'] };
  client = new LanguageClient('vorlu', 'Vorlu', { run: server, debug: server }, {
    documentSelector: [{ scheme: 'file', language: 'vorlu' }, { scheme: 'untitled', language: 'vorlu' }],
  });
  context.subscriptions.push(client);
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
