-- Parallel benchmark: eight actors each compute fib(30) and send it back.
-- Coroutines share one thread, so the eight run one after another.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")

local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

A.spawn(function()
  local me = A.self()
  for _ = 1, 8 do A.spawn(function() A.send(me, fib(30)) end) end
  local total = 0
  for _ = 1, 8 do total = total + A.receive() end
  print(total)
end)
A.run()
