" Vim syntax file for Vorlu (.vrl).
" Keywords, literals and operators follow the lexer: keywords are lower case
" except Vacuum; a string may span lines and a backslash keeps the next
" character as written; comments are // to the end of the line.
if exists('b:current_syntax')
  finish
endif

let s:cpo_save = &cpo
set cpo&vim

syn case match
" Names are ASCII letters, digits and underscores, so keywords and numbers
" are never found inside a longer name (launcher, x1).
syn iskeyword 48-57,65-90,97-122,_

syn keyword vorluConditional if else match
syn keyword vorluRepeat      orbit clip
syn keyword vorluException   explore divert jettison
syn keyword vorluStatement   return
syn keyword vorluActor       spawn send to receive
syn keyword vorluStructure   system capsule fn
syn keyword vorluExtends     extends
syn keyword vorluKeyword     dock permit launch ref
syn keyword vorluBoolean     true false
syn keyword vorluConstant    Vacuum
syn keyword vorluSelf        self super
syn keyword vorluBuiltin     transmit

" After a dot any word is a property or method name, keywords included
" (net.send, o.self): the match starts at the dot, before the keyword.
syn match vorluMember "\.\s*\h\w*" contains=vorluAccessor
syn match vorluAccessor "\." contained
" The built-in calls: a module, a dot and one of its methods.
syn match vorluSyscall "\<fs\s*\.\s*\%(airlock\|write\|exists\|delete\)\>" contains=vorluAccessor
syn match vorluSyscall "\<net\s*\.\s*\%(fetch\|post\|listen\|accept\|recv\|send\|close\|handoff\)\>" contains=vorluAccessor
syn match vorluSyscall "\<time\s*\.\s*\%(now\|format\|diff\|sleep\|parse\|components\)\>" contains=vorluAccessor

" Declarations: the name after system, capsule and extends.
syn match vorluTypeName "\%(\<\%(system\|capsule\|extends\)\s\+\)\@<=\h\w*"
" A capitalised name before a brace builds a capsule; before => it tests one.
syn match vorluTypeName "\<\u\w*\ze\s*\%({\|=>\)"
" The dotted permit path: permit fs.read("dir/").
syn match vorluPermitPath "\%(\<permit\s\+\)\@<=\h\w*\%(\s*\.\s*\h\w*\)*"

" Digits with an optional fraction; no sign, exponent or hexadecimal form.
syn match vorluNumber "\<\d\+\%(\.\d\+\)\="

syn match vorluEscape "\\." contained
syn match vorluEscapeError "\\$" contained
syn region vorluString start=+"+ skip=+\\.+ end=+"+ contains=vorluEscape,vorluEscapeError

syn match vorluOperator "==\|!=\|<=\|>=\|=>\|[-+*/=<>]"
" | is a token no rule accepts; a lone ! and characters such as ; # $ start no
" token at all (non-ASCII letters outside strings and comments likewise).
syn match vorluError "|\|!\%(=\)\@!\|[;#$%&'?@\\^`~]\|[^\x00-\x7f]"

" Defined last: at the same column it wins over the operator /.
syn keyword vorluTodo TODO FIXME XXX NOTE contained
syn match vorluComment "//.*$" contains=vorluTodo,@Spell

hi def link vorluConditional Conditional
hi def link vorluRepeat      Repeat
hi def link vorluException   Exception
hi def link vorluStatement   Statement
hi def link vorluActor       Statement
hi def link vorluStructure   Structure
hi def link vorluExtends     StorageClass
hi def link vorluKeyword     Keyword
hi def link vorluBoolean     Boolean
hi def link vorluConstant    Constant
hi def link vorluSelf        Identifier
hi def link vorluBuiltin     Function
hi def link vorluSyscall     Function
hi def link vorluMember      Identifier
hi def link vorluAccessor    Delimiter
hi def link vorluTypeName    Type
hi def link vorluPermitPath  Special
hi def link vorluNumber      Number
hi def link vorluString      String
hi def link vorluEscape      SpecialChar
hi def link vorluEscapeError Error
hi def link vorluComment     Comment
hi def link vorluTodo        Todo
hi def link vorluOperator    Operator
hi def link vorluError       Error

let b:current_syntax = 'vorlu'

let &cpo = s:cpo_save
unlet s:cpo_save
