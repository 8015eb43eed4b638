-- Dispatch over literal values and class instances in a loop.
local Circle, Square = {}, {}
local shapes = {setmetatable({r = 1}, Circle), setmetatable({s = 2}, Square), 3, "x", false}
local i, j, total = 0, 1, 0
while i < 3000000 do
  local v = shapes[j]
  if type(v) == "table" and getmetatable(v) == Circle then total = total + 1
  elseif type(v) == "table" and getmetatable(v) == Square then total = total + 2
  elseif v == 3 then total = total + 3
  elseif v == "x" then total = total + 4
  else total = total + 5 end
  j = j + 1
  if j == 6 then j = 1 end
  i = i + 1
end
print(string.format("%.0f", total))
