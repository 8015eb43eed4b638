-- Flood benchmark: one producer sends 1,000,000 messages to one consumer,
-- which adds them up and sends the sum back.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")

local function consumer(parent, count)
  local total = 0
  for _ = 1, count do total = total + A.receive() end
  A.send(parent, total)
end

A.spawn(function()
  local count = 1000000
  local c = A.spawn(consumer, A.self(), count)
  for _ = 1, count do A.send(c, 1) end
  print(A.receive())
end)
A.run()
