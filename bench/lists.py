# Building small lists and walking them by index.
def main():
    i, total = 0, 0
    while i < 2000000:
        l = [i, i + 1, i + 2, i + 3]
        j = 0
        while j < 4:
            total = total + l[j]
            j = j + 1
        i = i + 1
    print(total)


main()
