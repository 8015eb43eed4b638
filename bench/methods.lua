-- Instance creation and method calls that update a field.
local Counter = {}
Counter.__index = Counter
function Counter.new(count, step) return setmetatable({count = count, step = step}, Counter) end
function Counter:bump(n)
  self.count = self.count + n
  return self.count
end
local i, total = 0, 0
while i < 1000000 do
  local c = Counter.new(i, 1)
  c:bump(1)
  total = total + c:bump(2)
  i = i + 1
end
print(string.format("%.0f", total))
