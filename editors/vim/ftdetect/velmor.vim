" Velmor programs and libraries are the files ending in .vel.
autocmd BufNewFile,BufRead *.vel setfiletype velmor
