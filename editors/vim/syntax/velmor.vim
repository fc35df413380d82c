" Vim syntax file
" Language:   Velmor
" Filenames:  *.vel
"
" Velmor's lexer knows only string literals, nine special characters ()[]{};,@, runs of
" operator characters and runs of word characters; numbers and keywords are words that the
" parser recognises by their text and place. Word characters are everything but white space
" and the ASCII symbols, so every non-ASCII character (λ, →, a non-breaking space) is one,
" and so are _ and '. Vim's own notion of words ('iskeyword', \<, \>) differs from that, so
" every pattern below spells out the two character classes instead.
"
" Keywords are not reserved: "let if = 1" is legal, and then, else, in and when are names
" wherever an expression starts. A pattern grammar cannot follow the parser that far: words
" spelled like keywords are shown as keywords except where a declared name, a parameter or
" a field name is expected.

if exists('b:current_syntax')
  finish
endif

let s:cpo_save = &cpo
set cpo&vim

" A word character, and an operator character (the symbols other than ()[]{};,@ " #).
let s:w = '[^\x09-\x0d\x20-\x26\x28-\x2f\x3a-\x40\x5b-\x5e\x60\x7b-\x7f]'
let s:o = '[!$%&*+./:<=>?\\^`|~\x7f-]'
" Not preceded, not followed by a word character; the same for operator characters.
let s:nw = s:w . '\@<!'
let s:ew = s:w . '\@!'
let s:no = s:o . '\@<!'
let s:eo = s:o . '\@!'
" A name where the grammar reads one: any unquoted token but a special character.
let s:name = '\%(' . s:w . '\+\|' . s:o . '\+\)'

function! s:match(group, pattern, ...) abort
  execute 'syntax match' a:group '"' . escape(a:pattern, '"') . '"' join(a:000)
endfunction

" Later definitions win where several items match at the same place, so the general word
" and operator runs come first.
call s:match('velmorIdentifier', s:w . '\+')
call s:match('velmorNumber', s:nw . '[0-9]\+' . s:ew)

call s:match('velmorOperator', s:o . '\+')
call s:match('velmorColon', s:no . ':' . s:eo)
call s:match('velmorAccessor', s:no . '\.?\=' . s:eo, 'nextgroup=velmorField skipwhite')
call s:match('velmorField', s:w . '\+', 'contained')
" The bottom expression.
call s:match('velmorKeyword', s:no . '\.\.\.' . s:eo)

call s:match('velmorKeyword', s:nw . '\%(in\|if\|then\|else\|case\|when\)' . s:ew)
" let, var and def declare a name; directly before a parenthesis they are called.
call s:match('velmorKeyword', s:nw . '\%(let\|var\|def\)' . s:ew . '\%(\s*(\)\@!',
      \ 'nextgroup=velmorFunction,velmorBinding skipwhite')
" fun and λ are keywords only before their parameter list.
call s:match('velmorKeyword', s:nw . '\%(fun\|\%u03bb\)' . s:ew . '\ze\s*(',
      \ 'nextgroup=velmorParameters skipwhite')

" The declared name: a function when its parameter list follows, a binding before =.
call s:match('velmorFunction', s:name . '\ze\s*(', 'contained nextgroup=velmorParameters skipwhite')
call s:match('velmorBinding', s:name . '\ze\s*=' . s:eo, 'contained')

" A parameter is a name with any number of layer marks: x @value @sign, or @value x.
syntax region velmorParameters contained matchgroup=velmorParen start="(" end=")"
      \ contains=velmorParameter,velmorLayer,velmorComma,velmorComment,velmorString
      \,velmorBrace,velmorBracket,velmorSemicolon
call s:match('velmorParameter', s:name, 'contained')

" A layer: @value(...), @L x = ..., @L f(x) {...}, and the marks of parameters. The @ is a
" token of its own, so blanks may follow it.
call s:match('velmorLayer', '@\%([ \t]*' . s:w . '\+\)\=',
      \ 'nextgroup=velmorFunction,velmorBinding skipwhite')
" A lift registration: @@L = ..., @@L(v) {...}.
call s:match('velmorLift', '@[ \t]*@[ \t]*' . s:w . '\+', 'nextgroup=velmorParameters skipwhite')

call s:match('velmorParen', '[()]')
call s:match('velmorBrace', '[{}]')
call s:match('velmorBracket', '[][]')
call s:match('velmorComma', ',')
call s:match('velmorSemicolon', ';')

" Only \" and \\ are escapes; any other backslash is itself.
syntax region velmorString start=+"+ end=+"+ contains=velmorEscape
syntax match velmorEscape +\\[\\"]+ contained
syntax match velmorComment "#.*$"

" A string may span any number of lines, so its state is only known from the top.
syntax sync fromstart

delfunction s:match

" Plain names (velmorIdentifier) are left in the normal colour.
highlight default link velmorKeyword Keyword
highlight default link velmorNumber Number
highlight default link velmorString String
highlight default link velmorEscape SpecialChar
highlight default link velmorComment Comment
highlight default link velmorOperator Operator
highlight default link velmorAccessor Operator
highlight default link velmorField Identifier
highlight default link velmorLayer Type
highlight default link velmorLift PreProc
highlight default link velmorFunction Function
highlight default link velmorBinding Identifier
highlight default link velmorParameter Identifier
highlight default link velmorParen Delimiter
highlight default link velmorBrace Delimiter
highlight default link velmorBracket Delimiter
highlight default link velmorComma Delimiter
highlight default link velmorSemicolon Delimiter
highlight default link velmorColon Delimiter

let b:current_syntax = 'velmor'

let &cpo = s:cpo_save
unlet s:cpo_save
