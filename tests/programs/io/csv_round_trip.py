# cpython
# A program writes a CSV file, appends to it, reads it back line by line, renames it and lists
# its folder.
import os

rows = [("name", "count"), ("apples", 3), ("pears", 5)]
with open("reports/fruit.csv", "w") as out:
    for name, count in rows:
        out.write(f"{name},{count}\n")
with open("reports/fruit.csv", "a") as out:
    out.write("plums,7\n")

total = 0
with open("reports/fruit.csv") as src:
    header = src.readline()
    print("header", repr(header))
    line = src.readline()
    while line:
        name, count = line[:-1].split(",")
        total += int(count)
        print(name, count)
        line = src.readline()
print("total", total)

os.rename("reports/fruit.csv", "reports/fruit-2024.csv")
print(sorted(os.listdir("reports")))
print(os.stat("reports/fruit-2024.csv").st_size)
