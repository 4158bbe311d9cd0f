#!/usr/bin/env python3
"""How long `tlw-dev serve` takes to answer its owner while other clients
press on it: connections that send their headers a byte at a time, idle
connections that reconnect as soon as they are closed, both together, and
connections that stream header lines without end (with the server's
resident memory before and after).

    python3 bench/dev_server_load.py BUILD_DIR/tools/tlw-dev [--seconds 15]

Runs the server on a private temporary data folder; prints one line per load.
"""
import argparse
import asyncio
import os
import statistics
import subprocess
import tempfile
import time

TOKEN = 'bench-token-0123456789'


def rss_kb(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return -1


async def connect(port):
    return await asyncio.open_connection('127.0.0.1', port)


async def slow(port, own, period, stop):
    """Sends a request head a byte every `period` seconds; reconnects when ended."""
    while not stop.is_set():
        try:
            _, w = await connect(port)
            w.write(f'GET / HTTP/1.1\r\nHost: {own}\r\nX-Slow: '.encode())
            while not stop.is_set():
                await asyncio.sleep(period)
                w.write(b'a')
                await w.drain()
        except OSError:
            await asyncio.sleep(0.05)


async def idle(port, stop):
    """Connects, sends nothing, and connects again as soon as the server ends it."""
    while not stop.is_set():
        try:
            r, w = await connect(port)
            await r.read(1)
            w.close()
        except OSError:
            await asyncio.sleep(0.05)


async def endless(port, own, stop):
    """Streams 8 KB header lines as fast as the server takes them, without the token."""
    line = b'X-Fill: ' + b'a' * 8000 + b'\r\n'
    while not stop.is_set():
        try:
            _, w = await connect(port)
            w.write(f'GET / HTTP/1.1\r\nHost: {own}\r\n'.encode())
            while not stop.is_set():
                w.write(line)
                await w.drain()
        except OSError:
            await asyncio.sleep(0.05)


async def owner(port, own, stop, times):
    """The owner's company list every half second; each answer's time in seconds (None: none in 30 s)."""
    request = (f'POST /api/companies.list HTTP/1.1\r\nHost: {own}\r\nAuthorization: Bearer {TOKEN}\r\n'
               'Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}').encode()
    while not stop.is_set():
        start = time.monotonic()
        try:
            r, w = await asyncio.wait_for(connect(port), 30)
            w.write(request)
            line = await asyncio.wait_for(r.readline(), 30)
            w.close()
            times.append(time.monotonic() - start if line.startswith(b'HTTP/1.1 200') else None)
        except (OSError, asyncio.TimeoutError):
            times.append(None)
        await asyncio.sleep(0.5)


async def load(port, pid, seconds, name, make):
    own = f'127.0.0.1:{port}'
    stop = asyncio.Event()
    before = rss_kb(pid)
    others = [asyncio.create_task(t) for t in make(port, own, stop)]
    await asyncio.sleep(1)
    times = []
    asker = asyncio.create_task(owner(port, own, stop, times))
    peak = before
    for _ in range(int(seconds * 4)):
        await asyncio.sleep(0.25)
        peak = max(peak, rss_kb(pid))
    stop.set()
    await asyncio.wait(others + [asker], timeout=35)
    for t in others + [asker]:
        t.cancel()
    answered = [t for t in times if t is not None]
    spread = (f'median {statistics.median(answered):.3f} s, max {max(answered):.3f} s'
              if answered else 'none answered')
    print(f'{name}: owner answered {len(answered)}/{len(times)}, {spread}; '
          f'server memory {before // 1024} MB before, {peak // 1024} MB at most', flush=True)
    await asyncio.sleep(3)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('tlw_dev')
    ap.add_argument('--seconds', type=float, default=15)
    a = ap.parse_args()
    home = tempfile.mkdtemp(prefix='tlw-dev-load-')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_CACHE_HOME=os.path.join(home, 'cache'),
               TLW_KEY_HEX='c3' * 32, TLW_DEV_TOKEN=TOKEN)
    server = subprocess.Popen([a.tlw_dev, 'serve', '--port', '0', '--ui', os.path.join(home, 'no-ui')],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        first = server.stdout.readline().decode()
        port = int(first.split('127.0.0.1:')[1].split('/')[0])
        loads = [
            ('nothing else', lambda p, o, s: []),
            ('128 slow clients, a byte each 1.5 s', lambda p, o, s: [slow(p, o, 1.5, s) for _ in range(128)]),
            ('300 idle clients reconnecting', lambda p, o, s: [idle(p, s) for _ in range(300)]),
            ('both', lambda p, o, s: [slow(p, o, 1.5, s) for _ in range(128)] + [idle(p, s) for _ in range(300)]),
            ('4 endless header streams', lambda p, o, s: [endless(p, o, s) for _ in range(4)]),
        ]
        for name, make in loads:
            await load(port, server.pid, a.seconds, name, make)
    finally:
        server.terminate()
        server.wait()
        subprocess.run(['rm', '-rf', home])


asyncio.run(main())
