# Scheduling details of this interpreter's tasks, where CPython 3.11 differs: tasks are made
# when a gather is first awaited (not when it is called), nested gathers queue their tasks in
# argument order, a task woken by its gather runs before tasks already queued, and the error
# texts of asyncio.run, asyncio.gather and await.
import asyncio

order = []


async def step(name):
    order.append(name)
    return name


async def main():
    print(await asyncio.gather(step("a"), asyncio.gather(step("b"), step("c")), step("d")))
    print(order)


asyncio.run(main())

# When the first child fails, the awaiting task runs at once; the later children stay queued
# and run when a task next waits.
order = []


async def failing():
    order.append("failing")
    raise KeyError("first")


async def catcher():
    try:
        await asyncio.gather(failing(), step("late"))
    except KeyError as e:
        print("caught", e, order)


asyncio.run(catcher())


async def errors():
    try:
        await 5
    except TypeError as e:
        print(e)
    try:
        asyncio.gather(step("x"), 3)
    except TypeError as e:
        print(e)
    try:
        asyncio.gather(step("y"), return_exceptions=False)
    except NotImplementedError as e:
        print(e)
    print(await asyncio.gather(asyncio.gather(), asyncio.gather(step("z"))))


asyncio.run(errors())
try:
    asyncio.run()
except TypeError as e:
    print(e)
try:
    asyncio.run(step("k"), debug=True)
except TypeError as e:
    print(e)
try:
    asyncio.run(42)
except TypeError as e:
    print(e)
print(order)


# A gather awaited a second time while its first await still waits is refused.
async def waits_on(g):
    return await g


async def reuse_gather():
    g = asyncio.gather(step("g1"))
    try:
        await asyncio.gather(waits_on(g), g)
    except RuntimeError as e:
        print(e)


asyncio.run(reuse_gather())


# A coroutine awaited directly while its gather task is still queued runs inline; the queued
# task then finds it started and fails, which fails the gather.
async def direct():
    c = step("direct")

    async def first():
        return await c

    try:
        print(await asyncio.gather(first(), asyncio.gather(c)))
    except RuntimeError as e:
        print(e)


asyncio.run(direct())


# The first failing child decides; a second failure, when its task runs later, is dropped.
async def bad(name):
    print("running", name)
    raise ValueError(name)


async def two_failures():
    try:
        await asyncio.gather(bad("first"), bad("second"))
    except ValueError as e:
        print("gather failed with", e)
    print(await asyncio.gather(step("after")))


asyncio.run(two_failures())
