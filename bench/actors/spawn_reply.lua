-- Spawn benchmark: 20,000 coroutine actors, each sends one message to the main actor.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")

A.spawn(function()
  local count = 20000
  local me = A.self()
  for _ = 1, count do A.spawn(function(parent) A.send(parent, 1) end, me) end
  local total = 0
  while total < count do total = total + A.receive() end
  print(total)
end)
A.run()
