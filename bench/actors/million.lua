-- Many waiting actors: 1,000,000 coroutine actors each wait for one message
-- and send it back; the main actor adds up the replies.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")

A.spawn(function()
  local count = 1000000
  local me = A.self()
  local pids = {}
  for i = 1, count do pids[i] = A.spawn(function() A.send(me, A.receive()) end) end
  A.pause()
  for i = 1, count do A.send(pids[i], 1) end
  local total = 0
  while total < count do total = total + A.receive() end
  print(total)
end)
A.run()
