-- Start-up and exit: print one line.
print("hello")
