# cpython
# print() with its separator and terminator, values rendered with str().
print()
print("a", "b", "c")
print("a", "b", "c", sep="")
print("no newline", end="")
print(" -- continued")
print(1, 2.5, None, True, [1, "x"], sep=" | ", end=" <end>\n")
print(*range(5), sep=", ")
print(*[], end="(nothing)\n")
print("flushed", flush=True)
print("sep none", "end none", sep=None, end=None)


class Shown:
    def __init__(self, n):
        self.n = n

    def __str__(self):
        return f"<shown {self.n}>"


print(Shown(1), Shown(2), sep="\n")
out = print
out("via", "a", "name", sep="+")
print(print("inner", end=" "))
print("caf\u00e9", "\U0001f600", sep="\u2022")
print("bad sep", sep=3)
