#!/usr/bin/env python3
"""The load and fault phases over TLS, against the server's TLS listener on 127.0.0.1:8443 (a.test,
trusted through the test CA), run by tests/load/run. Prints "figure" and "check PASS|FAIL" lines
as the stress tool does; every socket wait has a timeout.

  tls_phases.py hold --connections N --ca CA --server-pid PID --estimate BYTES
      N connections, each through a full handshake and one request, then held idle; a new
      client is served meanwhile, and the server's resident memory per held connection is
      measured against the budget's estimate of an idle TLS connection.
  tls_phases.py slowread --ca CA --server-pid PID [--pause SECONDS]
      a client that pipelines long answers (600 KB in all) and reads them slowly through a small
      receive buffer, 4 KiB per pause, but steadily: it keeps every answer, whole and in order.
      With --pause 0.07 it takes longer than the server's 10 s send limit.
"""
import argparse
import socket
import ssl
import sys
import time

HELLO = b"Hello, World! HTTP Server with Router\n"
# An idle TLS connection keeps its record buffers for a tenth of a second, looked at every 50 ms:
# measured after this, every held connection has given them back.
REST_SECONDS = 1.0


def check(ok, name, detail):
    print(f"check {'PASS' if ok else 'FAIL'} {name}: {detail}")
    return ok


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def connect(context, timeout=10, receive_buffer=None):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer is not None:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", 8443))
    return context.wrap_socket(raw, server_hostname="a.test")


def read_answer(tls, expected_body):
    data = b""
    while not data.endswith(expected_body):
        chunk = tls.recv(65536)
        if not chunk:
            return False
        data += chunk
    return True


def hold(args, context):
    held = []
    failures = 0
    started = time.monotonic()
    # Warm the allocators first, so that the figure is what a connection adds.
    for _ in range(200):
        tls = connect(context)
        tls.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")
        read_answer(tls, HELLO)
        held.append(tls)
    # Past the time after which an idle connection gives its record buffers back.
    time.sleep(REST_SECONDS)
    before = resident_bytes(args.server_pid)
    for _ in range(args.connections):
        try:
            tls = connect(context)
            tls.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")
            if not read_answer(tls, HELLO):
                failures += 1
            held.append(tls)
        except OSError:
            failures += 1
    seconds = time.monotonic() - started
    time.sleep(REST_SECONDS)
    after = resident_bytes(args.server_pid)
    per_connection = (after - before) / max(args.connections - failures, 1)
    print(f"figure {args.connections} TLS connections made and held in {seconds:.1f} s; "
          f"server memory {per_connection:,.0f} bytes per idle TLS connection "
          f"(the budget's estimate: {args.estimate:,})")
    ok = check(failures == 0, "tls hold", f"{args.connections - failures} of {args.connections} "
               "connections served and held")
    probe = connect(context)
    probe.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n")
    ok = check(read_answer(probe, HELLO), "tls hold probe",
               "a new client is served while the others are held") and ok
    # The estimate counts an idle connection in the budget: it must not be below what one holds
    # (a fifth of leeway for the allocator's rounding), nor far above it.
    ok = check(per_connection <= args.estimate * 1.2 and per_connection >= args.estimate / 3,
               "tls idle estimate", f"measured {per_connection:,.0f} bytes against the "
               f"estimate of {args.estimate:,}") and ok
    still = 0
    for tls in held[-100:]:
        try:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")
            still += read_answer(tls, HELLO)
        except OSError:
            pass
    ok = check(still == 100, "tls hold keep-alive", f"{still} of the last 100 held connections "
               "answer a second request") and ok
    return ok


def slowread(args, context):
    query = "q" * 6000
    count = 100
    tls = connect(context, timeout=15, receive_buffer=4096)
    request = f"GET /request-info?{query} HTTP/1.1\r\nHost: a.test\r\n\r\n".encode()
    tls.sendall(request * count)
    expected = (f"Method: 0\nPath: /request-info\nQuery: {query}\nHeaders: 1\n"
                "Body length: 0\n").encode()
    data = b""
    started = time.monotonic()
    complete = 0
    try:
        while complete < count:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
            complete = data.count(expected)
            time.sleep(args.pause)  # 4 KiB per pause: far slower than the server writes
    except OSError as error:
        print(f"figure slow TLS reader: {error}")
    seconds = time.monotonic() - started
    print(f"figure slow TLS reader: {len(data):,} bytes in {seconds:.1f} s")
    heads = data.count(b"HTTP/1.1 200 OK\r\n")
    return check(complete == count and heads == count, "tls slow reader",
                 f"{complete} of {count} answers whole and in order")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("phase", choices=["hold", "slowread"])
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--server-pid", type=int, required=True)
    parser.add_argument("--estimate", type=int, default=0)
    parser.add_argument("--pause", type=float, default=0.02)
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.ca)
    ok = hold(args, context) if args.phase == "hold" else slowread(args, context)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
