// Reads scopes.tsv, the table of expected highlighting that both the TextMate test and the
// Vim test check (the Vim side reads the same file in check-vim.vim).
//
// A row is four fields separated by tabs: the Velmor source, with each text to check between
// « and » (several texts may be marked) and each line break written ↵; the expected TextMate
// scope (the most specific); the expected Vim syntax group; a note, which says
// "approximation:" where the grammars can only approximate the language. A line without a
// tab is a heading for the rows below it.
'use strict';

const fs = require('fs');

function parseRow(source, where) {
  // The marked ranges in the text without the marks, cut at line breaks into one segment
  // per line.
  let text = '';
  const ranges = [];
  let start = -1;
  for (const c of source) {
    if (c === '«' && start < 0) start = text.length;
    else if (c === '»' && start >= 0) {
      if (text.length === start) throw new Error(`${where}: an empty text is marked`);
      ranges.push([start, text.length]);
      start = -1;
    } else if (c === '«' || c === '»') throw new Error(`${where}: marks « and » out of order`);
    else text += c === '↵' ? '\n' : c;
  }
  if (start >= 0 || ranges.length === 0) throw new Error(`${where}: no text marked with « and »`);
  const segments = [];
  for (const [from, to] of ranges) {
    let line = 0;
    let lineStart = 0;
    for (let i = 0; i <= text.length; i++) {
      if (i === text.length || text[i] === '\n') {
        const s = Math.max(from, lineStart);
        const e = Math.min(to, i);
        if (e > s) segments.push({ line, start: s - lineStart, end: e - lineStart });
        line++;
        lineStart = i + 1;
      }
    }
  }
  return { text, segments };
}

function read(file) {
  const rows = [];
  let heading = '';
  fs.readFileSync(file, 'utf8').split('\n').forEach((raw, i) => {
    const where = `scopes.tsv:${i + 1}`;
    if (!raw.includes('\t')) {
      if (raw.trim() !== '') heading = raw.trim();
      return;
    }
    const [source, textmate, vim, note = ''] = raw.split('\t');
    if (!textmate || !vim) throw new Error(`${where}: a row needs a source, a scope and a Vim group`);
    if (source === 'source') return; // the header
    rows.push({ where: `${where} (${heading})`, source, textmate, vim, note, ...parseRow(source, where) });
  });
  return rows;
}

module.exports = { read };
