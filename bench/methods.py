# Instance creation and method calls that update a field.
class Counter:
    __slots__ = ("count", "step")

    def __init__(self, count, step):
        self.count = count
        self.step = step

    def bump(self, n):
        self.count = self.count + n
        return self.count


def main():
    i, total = 0, 0
    while i < 1000000:
        c = Counter(i, 1)
        c.bump(1)
        total = total + c.bump(2)
        i = i + 1
    print(total)


main()
