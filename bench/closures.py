# Creating a closure that captures a local, then calling it, in a loop.
def main():
    i, total = 0, 0
    while i < 3000000:
        k = i
        add = lambda x, k=k: x + k
        total = total + add(1)
        i = i + 1
    print(total)


main()
