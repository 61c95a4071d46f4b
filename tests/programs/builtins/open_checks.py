# open() checks its arguments before anything reaches the host; a valid call leaves as the
# open OS call, which this runner reports and stops at.
attempts = [
    lambda: open(3),
    lambda: open("f", None),
    lambda: open("f", "r+"),
    lambda: open("f", "x"),
    lambda: open("f", "rq"),
    lambda: open("f", "rw"),
    lambda: open("f", ""),
    lambda: open("f", buffering=0),
    lambda: open("f", encoding="latin-1"),
    lambda: open("f", encoding=1),
    lambda: open("f", newline="\n"),
    lambda: open(b"\xff"),
    lambda: open(),
]
for attempt in attempts:
    try:
        attempt()
    except (TypeError, ValueError) as e:
        kinds = [(TypeError, "TypeError"), (UnicodeDecodeError, "UnicodeDecodeError"),
                 (ValueError, "ValueError")]
        print([n for c, n in kinds if type(e) is c][0], e)
f = open("notes.txt", "w", encoding="UTF-8")
print("not reached")
