-- Neovim's own LSP client against velmor-lsp: opens a file with a syntax error, collects the
-- diagnostic, mends the line through the buffer (so the client sends the change), and asks
-- where a name is defined. Writes what it saw to the file named by VELMOR_OUT.
local server = os.getenv('VELMOR_LSP')
local file = os.getenv('VELMOR_FILE')
local out = {}
local function say(s) table.insert(out, s) end

local client = vim.lsp.start_client({
  name = 'velmor-lsp',
  cmd = { server },
  root_dir = vim.fn.fnamemodify(file, ':h'),
})
vim.cmd('edit ' .. vim.fn.fnameescape(file))
vim.bo.filetype = 'velmor'
vim.lsp.buf_attach_client(0, client)

local function diagnostics()
  return vim.diagnostic.get(0)
end

if not vim.wait(10000, function() return #diagnostics() > 0 end, 20) then
  say('no diagnostic arrived')
else
  for _, d in ipairs(diagnostics()) do
    say(string.format('diagnostic %d:%d-%d:%d %s', d.lnum + 1, d.col + 1, d.end_lnum + 1,
      d.end_col + 1, d.message))
  end
end

-- "let answer 42;" becomes "let answer = 42;" as if typed.
vim.api.nvim_buf_set_text(0, 2, 10, 2, 10, { ' =' })
if not vim.wait(10000, function() return #diagnostics() == 0 end, 20) then
  say('the diagnostic stayed after the fix')
else
  say('diagnostics cleared')
end

-- Where is the square of line 2 (column 13, counted from 0) defined?
local params = {
  textDocument = vim.lsp.util.make_text_document_params(),
  position = { line = 1, character = 13 },
}
local answers = vim.lsp.buf_request_sync(0, 'textDocument/definition', params, 10000)
local found = false
for _, answer in pairs(answers or {}) do
  local r = answer.result
  if r then
    if r.range == nil then r = r[1] end
    say(string.format('definition %s %d:%d-%d:%d', vim.fn.fnamemodify(vim.uri_to_fname(r.uri), ':t'),
      r.range.start.line + 1, r.range.start.character + 1, r.range['end'].line + 1,
      r.range['end'].character + 1))
    found = true
  end
end
if not found then say('no definition') end

vim.lsp.stop_client(client)
vim.wait(2000, function() return vim.lsp.get_client_by_id(client) == nil end, 20)
vim.fn.writefile(out, os.getenv('VELMOR_OUT'))
vim.cmd('qall!')
