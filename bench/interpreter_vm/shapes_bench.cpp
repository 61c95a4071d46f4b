// Everyday program shapes run by the machine and by python3 in the same invocation: a method loop
// updating an attribute and a dict reached through an attribute, recursive calls, nested
// comprehensions sorted by key, a dict counting loop, f-string building, object creation with
// attribute reads, and the numeric kernels fannkuch, n-body and spectral norm. Each row reports
// "cpu_ratio" (the machine's CPU time over python3's, the fastest run of each); after the rows the
// program prints every shape's ratio and their geometric mean.

#include "../program_timing.hpp"

namespace {

using qor::bench::run_program;

// The raw string keeps its text exactly, so top-level Python must stay at column zero, and a `)"`
// inside would end the literal. Here 300000 = 17 * 17647 + 1, so only key 0 is counted 17648 times
// and the program prints 300000 17 17647.
const char* const kMethodLoop = R"(
class Tally:
    def __init__(self):
        self.n = 0
        self.hist = {}
    def add(self, k):
        self.n += 1
        self.hist[k] = self.hist.get(k, 0) + 1
t = Tally()
for i in range(300000):
    t.add(i % 17)
print(t.n, len(t.hist), t.hist[3])
)";

// fib(22) makes 57313 calls and returns 17711; ack(2, 200) makes 81405 and returns 403. The
// Ackermann part nests 404 frames deep, within python3's default recursion limit of 1000, which a
// much larger second argument would exceed.
const char* const kRecursion = R"(
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
def ack(m, n):
    if m == 0:
        return n + 1
    if n == 0:
        return ack(m - 1, 1)
    return ack(m - 1, ack(m, n - 1))
print(fib(22), ack(2, 200))
)";

// Each of the 60 rounds sorts 60 rows of 60 values. Within a round the row[0] values are all
// different, because 31 * i is taken modulo the prime 101, so the second key part settles equal
// sums. Sorting pairs by -v puts the largest even value first, so pairs[0][1] subtracts it from
// the total.
const char* const kComprehensions = R"(
total = 0
for r in range(60):
    grid = [[(i * 31 + j * 17 + r) % 101 for j in range(60)] for i in range(60)]
    rows = sorted(grid, key=lambda row: (sum(row), row[0]))
    flat = [v for row in rows for v in row if v % 2 == 0]
    pairs = sorted([(v % 13, -v) for v in flat], key=lambda p: p[1])
    total += rows[0][0] + len(flat) + pairs[0][1]
print(total)
)";

// The words are concatenated at run time, so equal keys come from separately built strings. As
// 2000 = 7 * 251 + 243, the first 243 words occur 8 times per pass and the others 7; after 240
// passes the output is 251 1920.
const char* const kDictCounting = R"(
words = [('w' + str(i % 251)) for i in range(2000)]
counts = {}
for _ in range(240):
    for w in words:
        counts[w] = counts.get(w, 0) + 1
best = 0
for w in counts:
    if counts[w] > best:
        best = counts[w]
print(len(counts), best)
)";

// Each string mixes plain insertion, fixed decimals, right alignment to width 3 and a repr. For i
// = 39999 the result is item-39999: 99997.50 [  1] 'item'.
const char* const kFStrings = R"(
out = []
for i in range(40000):
    name = 'item'
    out.append(f'{name}-{i}: {i * 2.5:.2f} [{i % 7:>3}] {name!r}')
print(len(out), out[-1], sum([len(s) for s in out[:100]]))
)";

// q swaps the fields of p, so each pass adds i + i - (i + 1) = i - 1 and allocates two objects,
// 240000 in all.
const char* const kObjects = R"(
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y
total = 0
for i in range(120000):
    p = Point(i, i + 1)
    q = Point(p.y, p.x)
    total += p.x + q.y - q.x
print(total)
)";

// Visits all 8! = 40320 orderings in place. Each flip reverses the first k + 1 entries until 0
// leads: [2, 0, 1] becomes [1, 0, 2], then [0, 1, 2], two flips. To advance, the first r + 1
// entries of perm1 rotate left and count[r] drops; at zero r grows, and r == n ends the search. r
// carries over between passes, so only the used-up lower counters are refilled.
const char* const kFannkuch = R"(
def fannkuch(n):
    perm1 = list(range(n))
    count = [0] * n
    max_flips = 0
    checksum = 0
    r = n
    perm_count = 0
    while True:
        while r != 1:
            count[r - 1] = r
            r -= 1
        perm = perm1[:]
        flips = 0
        k = perm[0]
        while k:
            i = 0
            j = k
            while i < j:
                perm[i], perm[j] = perm[j], perm[i]
                i += 1
                j -= 1
            flips += 1
            k = perm[0]
        if flips > max_flips:
            max_flips = flips
        if perm_count % 2 == 0:
            checksum += flips
        else:
            checksum -= flips
        while True:
            if r == n:
                return checksum, max_flips
            perm0 = perm1[0]
            i = 0
            while i < r:
                j = i + 1
                perm1[i] = perm1[j]
                i = j
            perm1[r] = perm0
            count[r] -= 1
            if count[r] > 0:
                break
            r += 1
        perm_count += 1
print(fannkuch(8))
)";

const char* const kNBody = R"(
PI = 3.14159265358979323
SOLAR_MASS = 4 * PI * PI
DAYS_PER_YEAR = 365.24
bodies = [
    [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], SOLAR_MASS],
    [[4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01],
     [1.66007664274403694e-03 * DAYS_PER_YEAR, 7.69901118419740425e-03 * DAYS_PER_YEAR,
      -6.90460016972063023e-05 * DAYS_PER_YEAR], 9.54791938424326609e-04 * SOLAR_MASS],
    [[8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01],
     [-2.76742510726862411e-03 * DAYS_PER_YEAR, 4.99852801234917238e-03 * DAYS_PER_YEAR,
      2.30417297573763929e-05 * DAYS_PER_YEAR], 2.85885980666130812e-04 * SOLAR_MASS],
    [[1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01],
     [2.96460137564761618e-03 * DAYS_PER_YEAR, 2.37847173959480950e-03 * DAYS_PER_YEAR,
      -2.96589568540237556e-05 * DAYS_PER_YEAR], 4.36624404335156298e-05 * SOLAR_MASS],
    [[1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01],
     [2.68067772490389322e-03 * DAYS_PER_YEAR, 1.62824170038242295e-03 * DAYS_PER_YEAR,
      -9.51592254519715870e-05 * DAYS_PER_YEAR], 5.15138902046611451e-05 * SOLAR_MASS],
]
pairs = []
for a in range(len(bodies)):
    for b in range(a + 1, len(bodies)):
        pairs.append((bodies[a], bodies[b]))
def energy():
    e = 0.0
    for (p1, p2) in pairs:
        dx = p1[0][0] - p2[0][0]
        dy = p1[0][1] - p2[0][1]
        dz = p1[0][2] - p2[0][2]
        e -= (p1[2] * p2[2]) / ((dx * dx + dy * dy + dz * dz) ** 0.5)
    for b in bodies:
        v = b[1]
        e += b[2] * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / 2.0
    return e
def advance(dt, n):
    for _ in range(n):
        for (p1, p2) in pairs:
            r1 = p1[0]
            r2 = p2[0]
            v1 = p1[1]
            v2 = p2[1]
            dx = r1[0] - r2[0]
            dy = r1[1] - r2[1]
            dz = r1[2] - r2[2]
            mag = dt * ((dx * dx + dy * dy + dz * dz) ** -1.5)
            b1m = p1[2] * mag
            b2m = p2[2] * mag
            v1[0] -= dx * b2m
            v1[1] -= dy * b2m
            v1[2] -= dz * b2m
            v2[0] += dx * b1m
            v2[1] += dy * b1m
            v2[2] += dz * b1m
        for b in bodies:
            r = b[0]
            v = b[1]
            r[0] += dt * v[0]
            r[1] += dt * v[1]
            r[2] += dt * v[2]
print(f'{energy():.9f}')
advance(0.01, 10000)
print(f'{energy():.9f}')
)";

// The matrix is never stored: eval_a computes each entry, so (0, 1) gives 1/2 and (1, 0) gives
// 1/3. times_at_u swaps the indices to multiply by the transpose. Ten rounds of four products make
// 324000 eval_a calls. The last u must be computed from the last v, since the final quotient
// estimates the largest eigenvalue from that pair before taking its root.
const char* const kSpectralNorm = R"(
def eval_a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
def times_u(u):
    n = len(u)
    out = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            s += eval_a(i, j) * u[j]
        out.append(s)
    return out
def times_at_u(u):
    n = len(u)
    out = []
    for i in range(n):
        s = 0.0
        for j in range(n):
            s += eval_a(j, i) * u[j]
        out.append(s)
    return out
def times_ata_u(u):
    return times_at_u(times_u(u))
n = 90
u = [1.0] * n
for _ in range(10):
    v = times_ata_u(u)
    u = times_ata_u(v)
vbv = 0.0
vv = 0.0
for i in range(n):
    vbv += u[i] * v[i]
    vv += v[i] * v[i]
print(f'{(vbv / vv) ** 0.5:.9f}')
)";

// The BM_Shape prefix puts a row in the closing summary, which cuts those eight characters and
// prints MethodLoop. A program that fails to compile or run leaves no cpu_ratio, and failed
// python3 timing makes it 0; either way the shape drops out of the geometric mean.
void BM_ShapeMethodLoop(benchmark::State& s) { run_program(s, kMethodLoop); }
void BM_ShapeRecursion(benchmark::State& s) { run_program(s, kRecursion); }
void BM_ShapeComprehensions(benchmark::State& s) { run_program(s, kComprehensions); }
void BM_ShapeDictCounting(benchmark::State& s) { run_program(s, kDictCounting); }
void BM_ShapeFStrings(benchmark::State& s) { run_program(s, kFStrings); }
void BM_ShapeObjects(benchmark::State& s) { run_program(s, kObjects); }
void BM_ShapeFannkuch(benchmark::State& s) { run_program(s, kFannkuch); }
void BM_ShapeNBody(benchmark::State& s) { run_program(s, kNBody); }
void BM_ShapeSpectralNorm(benchmark::State& s) { run_program(s, kSpectralNorm); }

// The unit affects only the library's own time columns, not the counters, whose names fix their
// units. No iteration count is set, so the library chooses how many machine runs the fastest CPU
// time is taken from.
BENCHMARK(BM_ShapeMethodLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeRecursion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeComprehensions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeDictCounting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeFStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeFannkuch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeNBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShapeSpectralNorm)->Unit(benchmark::kMillisecond);

}  // namespace
