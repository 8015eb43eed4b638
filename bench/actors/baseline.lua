-- Baseline for the memory measurement: the runtime with no spawned actor.
package.path = arg[0]:match("(.-)[^/]*$") .. "?.lua;" .. package.path
local A = require("actors")
A.spawn(function() print(0) end)
A.run()
