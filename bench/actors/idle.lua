-- Memory of blocked actors: 100,000 coroutine actors wait in receive, then each
-- gets one message and ends.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")

A.spawn(function()
  local count = 100000
  local pids = {}
  for i = 1, count do pids[i] = A.spawn(function() A.receive() end) end
  -- let every actor run up to its receive before the messages go out
  A.pause()
  for i = 1, count do A.send(pids[i], 0) end
  print(count)
end)
A.run()
