#!/usr/bin/env python3
"""Slow clients of the status page, for the memory benchmark (loopback only).

64 clients, one arriving each second, each sends a request and then reads at most 64 KB a second
with a small receive buffer, until the agent closes or resets the connection. They come from
eight loopback addresses (the agent takes at most 16 connections from one). The agent's resident
memory is sampled every second and printed every 8 s; the last line gives the peak next to twice
the page plus 12 MB. Ends within 120 s whatever happens.
  slow_clients.py PORT AGENT_PID PAGE_BYTES
"""
import os
import select
import socket
import sys
import time

port, pid, page = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
limit = 2 * page + 12 * 1024 * 1024
count, rate = 64, 65536


def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def memory_files():
    """Bytes in the agent's memory files (the sealed pieces it sends with sendfile), which
    are memory as well although they are not in its RSS; each file counted once."""
    seen, total = set(), 0
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            if not os.readlink(f"{folder}/{name}").startswith("/memfd:"):
                continue
            st = os.stat(f"{folder}/{name}")
        except OSError:
            continue
        if st.st_ino not in seen:
            seen.add(st.st_ino)
            total += st.st_size
    return total


clients = []  # open sockets; None once ended
got = peak = 0
start = time.monotonic()
for second in range(120):
    if len(clients) >= count and not any(clients):
        break
    if len(clients) < count:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.bind((f"127.0.0.{2 + len(clients) % 8}", 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.setblocking(False)
        clients.append(s)
    budget = {i: rate for i, c in enumerate(clients) if c}
    second_end = start + second + 1
    while time.monotonic() < second_end:
        open_ = [clients[i] for i, b in budget.items() if b > 0 and clients[i]]
        if not open_:
            time.sleep(max(0.0, second_end - time.monotonic()))
            break
        ready, _, _ = select.select(open_, [], [], max(0.0, min(0.1, second_end - time.monotonic())))
        for c in ready:
            i = clients.index(c)
            try:
                data = c.recv(min(16384, budget[i]))
            except BlockingIOError:
                continue
            except OSError:
                data = b""  # reset: the agent's lifetime of a connection
            if data:
                budget[i] -= len(data)
                got += len(data)
                continue
            c.close()
            clients[i] = None
    resident, files = rss(), memory_files()
    r = resident + files
    peak = max(peak, r)
    if second % 8 == 0:
        reading = sum(1 for c in clients if c)
        print(f"  {second:3d} s: {reading:2d} clients reading, agent RSS {resident / 1048576:.1f} MB"
              f" + memory files {files / 1048576:.1f} MB = {r / 1048576:.1f} MB", flush=True)
for c in clients:
    if c:
        c.close()
verdict = "within" if peak <= limit else "ABOVE"
print(f"  peak agent RSS + memory files {peak / 1048576:.1f} MB; 2 x page + 12 MB = {limit / 1048576:.1f} MB: "
      f"{verdict} ({len(clients)} clients, {got / 1048576:.0f} MB read in all)")
