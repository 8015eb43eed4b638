-- Creating a closure that captures a local, then calling it, in a loop.
local i, sum = 0, 0
while i < 3000000 do
  local k = i
  local add = function(x) return x + k end
  sum = sum + add(1)
  i = i + 1
end
print(string.format("%.0f", sum))
