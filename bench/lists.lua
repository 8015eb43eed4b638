-- Building small lists and walking them by index.
local i, total = 0, 0
while i < 2000000 do
  local l = {i, i + 1, i + 2, i + 3}
  local j = 0
  while j < 4 do
    total = total + l[j + 1]
    j = j + 1
  end
  i = i + 1
end
print(string.format("%.0f", total))
