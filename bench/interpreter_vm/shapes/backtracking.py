# Backtracking with closures over sets: n-queens counted by a function nested in solve(n).
def solve(n):
    cols = set()
    up = set()
    down = set()
    board = []
    found = [0]

    def place(row):
        if row == n:
            found[0] += 1
            return
        for c in range(n):
            if c in cols or row + c in up or row - c in down:
                continue
            cols.add(c)
            up.add(row + c)
            down.add(row - c)
            board.append(c)
            place(row + 1)
            board.pop()
            cols.discard(c)
            up.discard(row + c)
            down.discard(row - c)

    place(0)
    return found[0]


print(solve(8), solve(9), solve(10))
