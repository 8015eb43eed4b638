-- A counting loop over local variables.
local i, sum = 0, 0
while i < 30000000 do
  sum = sum + i
  i = i + 1
end
print(string.format("%.0f", sum))
