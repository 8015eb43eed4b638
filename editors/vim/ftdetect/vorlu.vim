" Vorlu programs end in .vrl.
autocmd BufRead,BufNewFile *.vrl setfiletype vorlu
