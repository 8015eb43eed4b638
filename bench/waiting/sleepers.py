"""Timers: 10,000 tasks each sleep one second, then reply to the main task."""
import asyncio


async def sleeper(queue):
    await asyncio.sleep(1)
    await queue.put(1)


async def main():
    count = 10000
    queue = asyncio.Queue()
    tasks = [asyncio.create_task(sleeper(queue)) for _ in range(count)]
    total = 0
    while total < count:
        total += await queue.get()
    await asyncio.gather(*tasks)
    print(total)


asyncio.run(main())
