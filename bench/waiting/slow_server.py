"""A local HTTP server for the fetch benchmark: every request is answered
after one second, all at once. One asyncio loop serves every connection: a
thread per connection (http.server's ThreadingMixIn) accepted the hundred
connections one after another over 0.3-0.4 s on a loaded machine, which
timed the server rather than the client."""
import asyncio
import sys

BODY = b"late\n"
RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(BODY), BODY)


async def answer(reader, writer):
    try:
        await reader.readuntil(b"\r\n\r\n")
        await asyncio.sleep(1)
        writer.write(RESPONSE)
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def main(port):
    server = await asyncio.start_server(answer, "127.1.0.1", port, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
