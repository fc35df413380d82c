#!/usr/bin/env node
// Checks the TextMate grammar of the VS Code extension in editors/vscode with the grammar
// engine that VS Code itself uses (vscode-textmate on the Oniguruma regular expressions of
// vscode-oniguruma):
//   - the extension's manifest wires the language id, the .vel extension, the grammar and the
//     language configuration together;
//   - every row of scopes.tsv: the marked text of the source is one token on each line it
//     spans, and that token's most specific scope is the expected one;
//   - every file of examples/ and every vel block of docs/guide.md: no token other than white
//     space is left with no scope beyond source.velmor, and no file ends inside a string or a
//     parameter list.
// Usage: textmate.js [REPOSITORY-ROOT]
'use strict';

const fs = require('fs');
const path = require('path');
const table = require('./table');

const root = path.resolve(process.argv[2] || path.join(__dirname, '..', '..'));

let vsctm;
let oniguruma;
try {
  vsctm = require('vscode-textmate');
  oniguruma = require('vscode-oniguruma');
} catch (e) {
  console.error(`cannot load vscode-textmate and vscode-oniguruma (${e.message.split('\n')[0]});`);
  console.error('install them with tests/editors/node-deps.sh');
  process.exit(1);
}

const failures = [];
const fail = (msg) => failures.push(msg);

// Columns in messages count code points from 1, as the interpreter's own positions do.
const column = (line, index) => Array.from(line.slice(0, index)).length + 1;

function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// The manifest and the files it names. Returns the grammar's path, or null.
function checkManifest() {
  const dir = path.join(root, 'editors', 'vscode');
  const manifest = readJson(path.join(dir, 'package.json'));
  const contributes = manifest.contributes || {};
  const lang = (contributes.languages || []).find((l) => l.id === 'velmor');
  if (!lang) {
    fail('editors/vscode/package.json: no language with the id velmor');
    return null;
  }
  if (!(lang.extensions || []).includes('.vel')) {
    fail('editors/vscode/package.json: the velmor language does not claim the extension .vel');
  }
  if (!lang.configuration || !fs.existsSync(path.join(dir, lang.configuration))) {
    fail(`editors/vscode/package.json: language configuration ${lang.configuration} not found`);
  } else {
    const conf = readJson(path.join(dir, lang.configuration));
    if (!conf.comments || conf.comments.lineComment !== '#') {
      fail(`${lang.configuration}: the line comment is not "#"`);
    }
    const pairs = (conf.brackets || []).map((p) => p.join(''));
    for (const pair of ['()', '[]', '{}']) {
      if (!pairs.includes(pair)) fail(`${lang.configuration}: no bracket pair ${pair}`);
    }
  }
  const grammar = (contributes.grammars || []).find((g) => g.language === 'velmor');
  if (!grammar) {
    fail('editors/vscode/package.json: no grammar for the velmor language');
    return null;
  }
  if (grammar.scopeName !== 'source.velmor') {
    fail(`editors/vscode/package.json: grammar scope ${grammar.scopeName}, not source.velmor`);
  }
  const file = path.join(dir, grammar.path || '');
  if (!grammar.path || !fs.existsSync(file)) {
    fail(`editors/vscode/package.json: grammar file ${grammar.path} not found`);
    return null;
  }
  const scope = readJson(file).scopeName;
  if (scope !== grammar.scopeName) {
    fail(`${grammar.path}: scopeName ${scope} differs from the manifest's ${grammar.scopeName}`);
  }
  return file;
}

async function loadGrammar(file) {
  const wasm = fs.readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.length));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async (scopeName) =>
      scopeName === 'source.velmor'
        ? vsctm.parseRawGrammar(fs.readFileSync(file, 'utf8'), file)
        : null,
  });
  return registry.loadGrammar('source.velmor');
}

// Lines split as the lexer ends them: a line feed, a carriage return, or both.
function tokenize(grammar, text) {
  const lines = text.split(/\r\n|\r|\n/);
  let stack = vsctm.INITIAL;
  const tokens = [];
  lines.forEach((line, i) => {
    const r = grammar.tokenizeLine(line, stack);
    for (const t of r.tokens) {
      const end = Math.min(t.endIndex, line.length);
      if (end > t.startIndex) tokens.push({ line: i, start: t.startIndex, end, scopes: t.scopes });
    }
    stack = r.ruleStack;
  });
  return { lines, tokens, stack };
}

const last = (scopes) => scopes[scopes.length - 1];
const show = (lines, t) => `'${lines[t.line].slice(t.start, t.end)}' ${last(t.scopes)}`;

function checkRow(grammar, row) {
  const { lines, tokens } = tokenize(grammar, row.text);
  for (const seg of row.segments) {
    const within = tokens.filter((t) => t.line === seg.line && t.end > seg.start && t.start < seg.end);
    const [t] = within;
    if (within.length === 1 && t.start === seg.start && t.end === seg.end && last(t.scopes) === row.textmate) {
      continue;
    }
    fail(
      `${row.where}: ${row.source}\n    expected '${lines[seg.line].slice(seg.start, seg.end)}'` +
        ` as one token of ${row.textmate}, got ${within.map((t) => show(lines, t)).join(', ')}`,
    );
    return;
  }
}

// Every token must have been recognised by some rule of the grammar.
function checkWhole(grammar, name, text, firstLine, initialDepth) {
  const { lines, tokens, stack } = tokenize(grammar, text);
  for (const t of tokens) {
    const s = lines[t.line].slice(t.start, t.end);
    if (t.scopes.length > 1 || /^[\t-\r ]*$/.test(s)) continue;
    fail(`${name}:${firstLine + t.line}:${column(lines[t.line], t.start)}: token '${s}' has no` +
      ' scope beyond source.velmor');
  }
  if (stack.depth !== initialDepth) {
    fail(`${name}: ends inside a construct that spans lines (${stack.toString()})`);
  }
}

// The vel blocks of the guide, delimited as tests/docs/run-guide.sh reads them.
function guideBlocks(file) {
  const blocks = [];
  let current = null;
  fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
    if (current) {
      if (/^```[ \t]*$/.test(line)) {
        blocks.push(current);
        current = null;
      } else if (current.vel) {
        current.lines.push(line);
      }
    } else if (line.startsWith('```')) {
      const info = line.replace(/^```[ \t]*/, '').replace(/[ \t]+$/, '');
      current = { vel: info === 'vel', first: i + 2, lines: [] };
    }
  });
  return blocks.filter((b) => b.vel);
}

async function main() {
  const file = checkManifest();
  if (!file) return;
  const grammar = await loadGrammar(file);
  if (!grammar) {
    fail(`${file}: vscode-textmate loaded no grammar`);
    return;
  }

  const rows = table.read(path.join(__dirname, 'scopes.tsv'));
  for (const row of rows) checkRow(grammar, row);

  const initialDepth = tokenize(grammar, 'x').stack.depth;
  const examples = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.vel'));
  for (const f of examples) {
    const text = fs.readFileSync(path.join(root, 'examples', f), 'utf8');
    checkWhole(grammar, `examples/${f}`, text, 1, initialDepth);
  }
  const blocks = guideBlocks(path.join(root, 'docs', 'guide.md'));
  for (const b of blocks) checkWhole(grammar, 'docs/guide.md', b.lines.join('\n'), b.first, initialDepth);
  if (examples.length === 0) fail('no examples/*.vel found');
  if (blocks.length === 0) fail('no vel blocks found in docs/guide.md');

  if (failures.length === 0) {
    console.log(`TextMate grammar: ${rows.length} table rows agree; ${examples.length} examples` +
      ` and ${blocks.length} guide blocks are scoped throughout`);
  }
}

main()
  .catch((e) => fail(e.stack || String(e)))
  .finally(() => {
    if (failures.length > 0) {
      for (const f of failures) console.log(`FAIL ${f}`);
      console.log(`${failures.length} failure(s) in the TextMate grammar`);
      process.exitCode = 1;
    }
  });
