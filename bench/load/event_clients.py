#!/usr/bin/env python3
"""Holds N event streams open against 127.0.0.1:8080/events?every=MS and counts the events.

    event_clients.py N MS SECONDS

Opens the N connections, waits until every head has come, prints "ready", then reads for SECONDS
and prints "events E" (the "data:" lines received in that time), and closes them all.
"""
import selectors, socket, sys, time

count, every, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
request = ("GET /events?every=%d HTTP/1.1\r\nHost: bench\r\n\r\n" % every).encode()
selector = selectors.DefaultSelector()
heads = 0
events = 0
counting = False
socks = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", 8080))
    s.setblocking(False)
    s.sendall(request)
    socks.append(s)
    selector.register(s, selectors.EVENT_READ, [False])


def read_ready(timeout):
    global heads, events
    for key, _ in selector.select(timeout):
        try:
            data = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        if not data:
            selector.unregister(key.fileobj)
            continue
        if not key.data[0] and b"\r\n\r\n" in data:
            key.data[0] = True
            heads += 1
        if counting:
            events += data.count(b"data: ")


deadline = time.monotonic() + 60
while heads < count and time.monotonic() < deadline:
    read_ready(1)
print("ready %d" % heads, flush=True)
counting = True
end = time.monotonic() + seconds
while time.monotonic() < end:
    read_ready(max(0.0, end - time.monotonic()))
print("events %d" % events, flush=True)
for s in socks:
    s.close()
