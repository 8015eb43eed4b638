"""HTTP client: 100 tasks each fetch from a local server that answers after
one second (plain asyncio streams, HTTP/1.1 GET, read to the end)."""
import asyncio
import sys


async def fetch(host, port):
    reader, writer = await asyncio.open_connection(host, port)
    writer.write(f"GET /slow HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    data = await reader.read()
    writer.close()
    return data.split(b"\r\n\r\n", 1)[-1]


async def main(port):
    answers = await asyncio.gather(*(fetch("127.1.0.1", port) for _ in range(100)))
    print(len(answers))


asyncio.run(main(int(sys.argv[1])))
