# cpython
# Gathers nested inside gathers, deeply, and one gather of many children: the results nest
# the same way and come in argument order, and nothing recurses on the depth.
import asyncio


async def leaf(n):
    return n


async def main():
    g = asyncio.gather(leaf(0), leaf(1))
    for i in range(3000):
        g = asyncio.gather(g, leaf(i))
    r = await g
    depth = 0
    while isinstance(r, list) and len(r) == 2 and isinstance(r[0], list):
        r = r[0]
        depth += 1
    print(depth, r)
    mixed = await asyncio.gather(leaf("a"), asyncio.gather(leaf("b"), asyncio.gather()), leaf("c"))
    print(mixed)
    wide = await asyncio.gather(*[leaf(i) for i in range(20000)])
    print(len(wide), sum(wide), wide[:3], wide[-1])


asyncio.run(main())
