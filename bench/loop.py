# A counting loop over local variables.
def main():
    i, total = 0, 0
    while i < 30000000:
        total = total + i
        i = i + 1
    print(total)


main()
