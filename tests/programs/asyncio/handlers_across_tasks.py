# cpython
# Tasks switch while handlers and with blocks are open: each task keeps its own exception being
# handled, its own finally blocks and its own context managers.
import asyncio

log = []


class Guard:
    def __init__(self, name):
        self.name = name

    def __enter__(self):
        log.append("enter " + self.name)
        return self

    def __exit__(self, kind, value, tb):
        log.append("exit " + self.name + " " + str(kind is not None))
        return False


async def other(name):
    try:
        raise KeyError(name)
    except KeyError as e:
        log.append("other handled " + str(e))
    return name


async def keeps_its_exception():
    try:
        raise ValueError("mine")
    except ValueError:
        # Another task raises and handles its own exception while this one waits.
        got = await asyncio.gather(other("x"), other("y"))
        log.append("back with " + str(got))
        raise


async def finally_after_wait():
    try:
        with Guard("g"):
            await asyncio.gather(other("z"))
            return "from with"
    finally:
        log.append("finally ran")


async def main():
    try:
        await keeps_its_exception()
    except ValueError as e:
        log.append("re-raised " + str(e))
    log.append(await finally_after_wait())
    results = await asyncio.gather(finally_after_wait(), other("w"))
    log.append(str(results))


asyncio.run(main())
for line in log:
    print(line)
