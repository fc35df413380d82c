" Checks editors/vim in the editor that sources this file (Vim or Neovim, started without
" any user configuration by vim-syntax.sh, with editors/vim in 'runtimepath'):
"   - each examples/*.vel opened with :edit gets the filetype velmor and the Velmor syntax,
"     without an error;
"   - every row of scopes.tsv: each character of the marked texts is in the expected syntax
"     group;
"   - every example and every vel block of docs/guide.md: every character other than white
"     space is in some syntax group, and the text does not end inside a string or a
"     parameter list.
" Environment: VELMOR_ROOT, the repository; VELMOR_OUT, the file that receives the report,
" whose last line is "ok" when everything agrees.
set nocompatible encoding=utf-8
scriptencoding utf-8

let s:root = $VELMOR_ROOT
let s:here = expand('<sfile>:p:h')
let s:failures = []
let s:rows = 0

function! s:fail(msg) abort
  call add(s:failures, a:msg)
endfunction

" The group of the character at a line and byte column, as synID reports it.
function! s:group(lnum, col) abort
  return synIDattr(synID(a:lnum, a:col, 1), 'name')
endfunction

" Puts lines into a fresh scratch buffer with the Velmor syntax; a new buffer each time, so
" no syntax state is left over from the text before.
function! s:scratch(lines) abort
  enew!
  setlocal buftype=nofile bufhidden=wipe noswapfile
  call setline(1, a:lines)
  let v:errmsg = ''
  setlocal filetype=velmor
  if get(b:, 'current_syntax', '') !=# 'velmor'
    throw 'the filetype velmor did not load the Velmor syntax'
  endif
  if v:errmsg !=# ''
    throw v:errmsg
  endif
endfunction

function! s:check_row(lnum, heading, fields) abort
  let [source, want] = [a:fields[0], a:fields[2]]
  " The marked ranges, as byte offsets into the text without the marks.
  let marks = []
  let text = ''
  let rest = source
  while 1
    let open = stridx(rest, '«')
    let close = stridx(rest, '»', open)
    if open < 0 || close < 0
      let text .= rest
      break
    endif
    let text .= strpart(rest, 0, open)
    let start = strlen(text)
    let text .= strpart(rest, open + strlen('«'), close - open - strlen('«'))
    call add(marks, [start, strlen(text)])
    let rest = strpart(rest, close + strlen('»'))
  endwhile
  let pieces = split(text, '↵', 1)
  call s:scratch(pieces)
  for [start, end] in marks
    let offset = 0
    for i in range(len(pieces))
      let from = max([start, offset]) - offset
      let to = min([end, offset + strlen(pieces[i])]) - offset
      for col in to > from ? range(from + 1, to) : []
        let got = s:group(i + 1, col)
        if got !=# want
          call s:fail(printf('scopes.tsv:%d (%s): %s: expected %s for %s, got %s at "%s"',
                \ a:lnum, a:heading, source, want, strpart(pieces[i], from, to - from),
                \ got ==# '' ? 'no group' : got, strpart(pieces[i], col - 1)))
          return
        endif
      endfor
      let offset += strlen(pieces[i]) + strlen('↵')
    endfor
  endfor
endfunction

" The current buffer holds a whole program whose first line is line `first` of `name`.
function! s:check_whole(name, first) abort
  for lnum in range(1, line('$'))
    let text = getline(lnum)
    for col in range(1, strlen(text))
      if text[col - 1] !~# '[\t\n\x0b\x0c\r ]' && s:group(lnum, col) ==# ''
        call s:fail(printf('%s:%d:%d: "%s" is in no syntax group', a:name, a:first + lnum - 1,
              \ strchars(strpart(text, 0, col - 1)) + 1, matchstr(text, '^\S*', col - 1)))
        break
      endif
    endfor
  endfor
  " A word after the end is an identifier unless the text left a string or a list open.
  setlocal buftype=nofile
  call append('$', ['', 'velmorEnd'])
  if s:group(line('$'), 1) !=# 'velmorIdentifier'
    call s:fail(printf('%s: ends inside %s', a:name, s:group(line('$'), 1)))
  endif
endfunction

function! s:main() abort
  filetype on
  syntax on

  let examples = glob(s:root . '/examples/*.vel', 0, 1)
  if empty(examples)
    call s:fail('no examples/*.vel found')
  endif
  for file in examples
    let name = fnamemodify(file, ':t')
    let v:errmsg = ''
    execute 'edit!' fnameescape(file)
    if &filetype !=# 'velmor'
      call s:fail(printf('examples/%s: filetype "%s" instead of velmor', name, &filetype))
      continue
    endif
    if get(b:, 'current_syntax', '') !=# 'velmor' || v:errmsg !=# ''
      call s:fail(printf('examples/%s: the Velmor syntax did not load: %s', name, v:errmsg))
      continue
    endif
    call s:check_whole('examples/' . name, 1)
    bwipeout!
  endfor

  let heading = ''
  let lnum = 0
  for line in readfile(s:here . '/scopes.tsv')
    let lnum += 1
    let fields = split(line, '\t', 1)
    if len(fields) < 3
      let heading = trim(line) ==# '' ? heading : trim(line)
    elseif fields[0] !=# 'source'
      let s:rows += 1
      call s:check_row(lnum, heading, fields)
    endif
  endfor

  " The vel blocks of the guide, delimited as tests/docs/run-guide.sh reads them.
  let blocks = 0
  let block = v:null
  let lnum = 0
  for line in readfile(s:root . '/docs/guide.md')
    let lnum += 1
    if block is v:null
      if line =~# '^```'
        let block = {'vel': trim(line[3 :]) ==# 'vel', 'first': lnum + 1, 'lines': []}
      endif
    elseif line =~# '^```[ \t]*$'
      if block.vel
        call s:scratch(block.lines)
        call s:check_whole('docs/guide.md', block.first)
        let blocks += 1
      endif
      let block = v:null
    else
      call add(block.lines, line)
    endif
  endfor
  if blocks == 0
    call s:fail('no vel blocks found in docs/guide.md')
  endif
  return printf('%d table rows agree; %d examples and %d guide blocks are highlighted throughout',
        \ s:rows, len(examples), blocks)
endfunction

let s:report = []
try
  let s:summary = s:main()
catch
  call s:fail('error: ' . v:exception . ' (' . v:throwpoint . ')')
endtry
if empty(s:failures)
  let s:report = [s:summary, 'ok']
else
  let s:report = map(copy(s:failures), '"FAIL " . v:val')
        \ + [printf('%d failure(s)', len(s:failures))]
endif
call writefile(s:report, $VELMOR_OUT)
qall!
