# Dispatch over literal values and class instances in a loop.
class Circle:
    def __init__(self, r):
        self.r = r


class Square:
    def __init__(self, s):
        self.s = s


def main():
    shapes = [Circle(1), Square(2), 3, "x", False]
    i, j, total = 0, 0, 0
    while i < 3000000:
        v = shapes[j]
        if type(v) is Circle:
            total = total + 1
        elif type(v) is Square:
            total = total + 2
        elif v == 3 and type(v) is not bool:
            total = total + 3
        elif v == "x":
            total = total + 4
        else:
            total = total + 5
        j = j + 1
        if j == 5:
            j = 0
        i = i + 1
    print(total)


main()
