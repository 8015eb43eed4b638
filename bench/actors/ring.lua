-- Ring benchmark: 500 coroutine actors pass a counter around for 200 rounds.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")

local function node(next)
  while true do
    local n = A.receive()
    if n < 0 then A.send(next, n) return end
    A.send(next, n + 1)
  end
end

A.spawn(function()
  local size, rounds = 500, 200
  local me = A.self()
  local next = me
  for _ = 1, size do next = A.spawn(node, next) end
  local first = next
  local total = 0
  for _ = 1, rounds do
    A.send(first, 0)
    total = total + A.receive()
  end
  A.send(first, -1)
  A.receive()
  print(total)
end)
A.run()
