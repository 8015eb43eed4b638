-- A minimal actor runtime on Lua coroutines, the peer of the Vorlu benchmarks:
-- each actor is a coroutine with a FIFO mailbox; receive on an empty mailbox
-- parks the actor until a send makes it ready again. One OS thread.
local M = {}

local actors = {}            -- pid -> { co = coroutine, box = {first, last, ...}, parked = bool }
local ready, rhead, rtail = {}, 1, 0
local next_pid = 1
local current                -- pid of the running actor

local function make_ready(pid)
  rtail = rtail + 1
  ready[rtail] = pid
end

function M.spawn(fn, ...)
  local pid = next_pid
  next_pid = next_pid + 1
  local args = table.pack(...)
  actors[pid] = { co = coroutine.create(function() fn(table.unpack(args, 1, args.n)) end),
                  box = { first = 1, last = 0 }, parked = false }
  make_ready(pid)
  return pid
end

function M.send(pid, msg)
  local a = actors[pid]
  if not a then return end
  local box = a.box
  box.last = box.last + 1
  box[box.last] = msg
  if a.parked then
    a.parked = false
    make_ready(pid)
  end
end

function M.receive()
  local a = actors[current]
  local box = a.box
  while box.first > box.last do
    a.parked = true
    coroutine.yield()
  end
  local msg = box[box.first]
  box[box.first] = nil
  box.first = box.first + 1
  return msg
end

function M.self() return current end

-- Lets every other ready actor run once before the caller goes on.
function M.pause()
  make_ready(current)
  coroutine.yield()
end

function M.run()
  while rhead <= rtail do
    local pid = ready[rhead]
    ready[rhead] = nil
    rhead = rhead + 1
    local a = actors[pid]
    current = pid
    local ok, err = coroutine.resume(a.co)
    if not ok then error(err) end
    if coroutine.status(a.co) == "dead" then actors[pid] = nil end
  end
end

return M
