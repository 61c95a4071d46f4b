# cpython
# asyncio.run and asyncio.gather over coroutines that finish without waiting on the outside.
import asyncio

order = []


async def work(name, value):
    order.append(name)
    return value


async def double(x):
    v = await work("double " + str(x), x)
    return v * 2


async def main():
    # Results come in argument order.
    r = await asyncio.gather(work("a", 1), work("b", 2), work("c", 3))
    print(r, order)
    # Awaiting a coroutine directly runs it inline.
    print(await double(21))
    # A coroutine given twice runs once; its result fills both places.
    start = len(order)
    c = work("once", "x")
    print(await asyncio.gather(c, c), order[start:])
    # A gather with no children is an empty list; awaiting a finished gather gives the same
    # list again.
    print(await asyncio.gather())
    g = asyncio.gather(double(1), double(2))
    first = await g
    second = await g
    print(first, second, first is second)
    # A child that awaits its own gather of children.
    async def parent():
        return await asyncio.gather(double(5), work("leaf", "L"))
    print(await asyncio.gather(parent(), work("sibling", "S")))
    return "main done"


print(asyncio.run(main()))


async def fails(msg):
    raise ValueError(msg)


async def catcher():
    try:
        await asyncio.gather(work("ok", 1), fails("bad child"))
    except ValueError as e:
        return "caught " + str(e)


print(asyncio.run(catcher()))


async def reuse():
    c = work("r", 1)
    await c
    try:
        await c
    except RuntimeError as e:
        print(e)
    try:
        await asyncio.gather(c)
    except RuntimeError as e:
        print(e)


asyncio.run(reuse())
print(asyncio.run(fails("uncaught")))
