# asyncio.run inside a call that native code makes (a sort key): a coroutine that finishes at
# once runs inline, but a task cannot be switched out from inside such a call, so a gather
# there is refused with a catchable error, and the tasks it queued do not disturb later awaits.
import asyncio


async def value(n):
    return n


print(sorted([3, 1, 2], key=lambda x: asyncio.run(value(-x))))


async def main():
    try:
        return sorted([1, 2], key=lambda x: asyncio.run(asyncio.gather(value(x))))
    except NotImplementedError as e:
        print(e)
    return await asyncio.gather(value(5), value(6))


print(asyncio.run(main()))
