#!/usr/bin/env python3
"""How long `tlw-dev serve` takes to answer its owner while other clients
press on it: connections that send their headers a byte at a time, idle
connections that reconnect as soon as they are closed, both together,
connections that stream header lines without end, bodies sent without end
(without a length, or in chunks) or of 100 MiB to a path outside /api/,
3,000 slow connections reconnecting as they are ended, and clients that ask
for the interface's bundle again and again and never read (with the server's
resident memory before, at most, and 3 s after each load).

    python3 bench/dev_server_load.py BUILD_DIR/tools/tlw-dev [--seconds 15] [--only TEXT] [--hard-file-limit]

Runs the server on a private temporary data folder with a soft limit of 1,024
open files (a desktop session's; with --hard-file-limit a hard one too), and the interface the build wrote (else a
stand-in of the bundle's size); prints one line per load. A load is stopped
early once the server holds more than --memory-cap-mb.
"""
import argparse
import asyncio
import os
import resource
import socket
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


async def endless_body(port, own, stop, chunked):
    """POSTs to a path outside /api/ without a length, or in chunks, and sends without end."""
    block = b'a' * 65536
    head = (f'POST /x HTTP/1.1\r\nHost: {own}\r\n' + ('Transfer-Encoding: chunked\r\n' if chunked else '') +
            '\r\n').encode()
    piece = b'%x\r\n' % len(block) + block + b'\r\n' if chunked else block
    while not stop.is_set():
        try:
            _, w = await connect(port)
            w.write(head)
            while not stop.is_set():
                w.write(piece)
                await w.drain()
        except OSError:
            await asyncio.sleep(0.05)


async def sized_body(port, own, stop):
    """POSTs 100 MiB bodies with their length to a path outside /api/, one after another."""
    size = 100 << 20
    block = b'a' * (1 << 20)
    head = f'POST /x HTTP/1.1\r\nHost: {own}\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n'.encode()
    while not stop.is_set():
        try:
            r, w = await connect(port)
            w.write(head)
            for _ in range(size // len(block)):
                if stop.is_set():
                    break
                w.write(block)
                await w.drain()
            await asyncio.wait_for(r.read(1), 30)
            w.close()
        except (OSError, asyncio.TimeoutError):
            await asyncio.sleep(0.05)


async def never_reads(port, own, path, stop):
    """Pipelines requests for `path` and never reads the answers; reconnects when ended."""
    ask = f'GET {path} HTTP/1.1\r\nHost: {own}\r\n\r\n'.encode()
    while not stop.is_set():
        try:
            # A buffer of one byte: next to nothing of the answers is taken.
            _, w = await asyncio.open_connection('127.0.0.1', port, limit=1)
            w.write(ask * 8)
            while not stop.is_set() and not w.is_closing():
                await asyncio.sleep(0.2)
                w.write(ask)
            w.close()
        except OSError:
            await asyncio.sleep(0.05)


def ask_once(port, request):
    """One request on a connection of its own; its answer's time in seconds (None: none in 30 s)."""
    start = time.monotonic()
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=30) as s:
            s.sendall(request)
            line = s.makefile('rb').readline()
        return time.monotonic() - start if line.startswith(b'HTTP/1.1 200') else None
    except OSError:
        return None


async def owner(port, own, stop, times):
    """The owner's company list every half second, from a thread of its own (a browser sends its
    request as soon as it has connected, whatever the load's clients do)."""
    request = (f'POST /api/companies.list HTTP/1.1\r\nHost: {own}\r\nAuthorization: Bearer {TOKEN}\r\n'
               'Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}').encode()
    while not stop.is_set():
        times.append(await asyncio.to_thread(ask_once, port, request))
        await asyncio.sleep(0.5)


async def load(port, pid, seconds, cap_kb, name, make):
    own = f'127.0.0.1:{port}'
    stop = asyncio.Event()
    before = rss_kb(pid)
    others = [asyncio.create_task(t) for t in make(port, own, stop)]
    await asyncio.sleep(1)
    times = []
    asker = asyncio.create_task(owner(port, own, stop, times))
    peak = before
    capped = ''
    for _ in range(int(seconds * 4)):
        await asyncio.sleep(0.25)
        peak = max(peak, rss_kb(pid))
        if peak > cap_kb:
            capped = ' (stopped at the cap)'
            break
    stop.set()
    await asyncio.wait(others + [asker], timeout=35)
    for t in others + [asker]:
        t.cancel()
    answered = [t for t in times if t is not None]
    spread = (f'median {statistics.median(answered):.3f} s, max {max(answered):.3f} s'
              if answered else 'none answered')
    await asyncio.sleep(3)
    print(f'{name}: owner answered {len(answered)}/{len(times)}, {spread}; '
          f'server memory {before // 1024} MB before, {peak // 1024} MB at most{capped}, '
          f'{rss_kb(pid) // 1024} MB 3 s after', flush=True)


def interface(tlw_dev, home):
    """The built interface beside the executable's folder, else a stand-in; and its largest script."""
    ui = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tlw_dev))), 'ui-dist')
    if not os.path.isdir(os.path.join(ui, 'assets')):
        ui = os.path.join(home, 'ui')
        os.makedirs(os.path.join(ui, 'assets'))
        with open(os.path.join(ui, 'index.html'), 'w') as f:
            f.write('<!doctype html><title>stand-in</title>')
        with open(os.path.join(ui, 'assets', 'boot.js'), 'w') as f:
            f.write('x' * 440000)
    scripts = [n for n in os.listdir(os.path.join(ui, 'assets')) if n.endswith('.js')]
    largest = max(scripts, key=lambda n: os.path.getsize(os.path.join(ui, 'assets', n)))
    return ui, '/assets/' + largest


def file_limit(hard_too):
    """The server's limit of open files: a soft limit of 1,024, and with `hard_too` a hard one."""
    def set_limit():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), min(1024, hard) if hard_too else hard))
    return set_limit


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('tlw_dev')
    ap.add_argument('--seconds', type=float, default=15)
    ap.add_argument('--only', default='', help='run only the loads whose name holds this text')
    ap.add_argument('--memory-cap-mb', type=int, default=3072)
    ap.add_argument('--hard-file-limit', action='store_true', help='the server may not raise its 1,024 files')
    a = ap.parse_args()
    # Room here for the 3,000 connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    home = tempfile.mkdtemp(prefix='tlw-dev-load-')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_CACHE_HOME=os.path.join(home, 'cache'),
               TLW_KEY_HEX='c3' * 32, TLW_DEV_TOKEN=TOKEN)
    ui, bundle = interface(a.tlw_dev, home)
    server = subprocess.Popen([a.tlw_dev, 'serve', '--port', '0', '--ui', ui], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, preexec_fn=file_limit(a.hard_file_limit))
    try:
        first = server.stdout.readline().decode()
        port = int(first.split('127.0.0.1:')[1].split('/')[0])
        loads = [
            ('nothing else', lambda p, o, s: []),
            ('128 slow clients, a byte each 1.5 s', lambda p, o, s: [slow(p, o, 1.5, s) for _ in range(128)]),
            ('300 idle clients reconnecting', lambda p, o, s: [idle(p, s) for _ in range(300)]),
            ('both', lambda p, o, s: [slow(p, o, 1.5, s) for _ in range(128)] + [idle(p, s) for _ in range(300)]),
            ('4 endless header streams', lambda p, o, s: [endless(p, o, s) for _ in range(4)]),
            ('16 endless bodies without a length to /x',
             lambda p, o, s: [endless_body(p, o, s, False) for _ in range(16)]),
            ('16 endless chunked bodies to /x', lambda p, o, s: [endless_body(p, o, s, True) for _ in range(16)]),
            ('30 bodies of 100 MiB with their length to /x', lambda p, o, s: [sized_body(p, o, s) for _ in range(30)]),
            ('3,000 slow clients reconnecting, a byte each 1 s',
             lambda p, o, s: [slow(p, o, 1.0, s) for _ in range(3000)]),
            (f'300 clients pipelining {bundle} that never read',
             lambda p, o, s: [never_reads(p, o, bundle, s) for _ in range(300)]),
        ]
        for name, make in loads:
            if a.only in name:
                await load(port, server.pid, a.seconds, a.memory_cap_mb * 1024, name, make)
    finally:
        server.terminate()
        server.wait()
        subprocess.run(['rm', '-rf', home])


asyncio.run(main())
