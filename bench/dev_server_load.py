#!/usr/bin/env python3
"""How long `tlw-dev serve` takes to answer its owner while other clients
press on it: connections that send their headers a byte at a time, idle
connections that reconnect as soon as they are closed, both together,
connections that stream header lines without end, bodies sent without end
(without a length, or in chunks) or of 100 MiB to a path outside /api/,
3,000 slow connections reconnecting as they are ended, clients that ask
for the interface's bundle again and again and never read, and 160 that ask
for it accepting brotli (with the server's resident memory before, at most,
and 3 s after each load), and 3,000 that ask for a page plainly or with a NUL
and 4,000 letters in its path. First, requests the HTTP library's recursive
parsers would take: whether one ends the server, the processor time each costs
and the server's memory after 1,024; then what one request for the bundle
costs: the server's peak memory for one and two at once whose Range names the
whole file 4,080 times, and its processor time per request by the encodings
accepted.

    python3 bench/dev_server_load.py BUILD_DIR/tools/tlw-dev [--seconds 15] [--only TEXT] [--hard-file-limit]
        [--cpus N] [--stack-unlimited]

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


def memory_kb(pid, field):
    """A memory figure of the process in KB: "VmRSS:" what it holds, "VmHWM:" the most it held."""
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def rss_kb(pid):
    return memory_kb(pid, 'VmRSS:')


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


async def fetch(port, request):
    """Sends `request` on a connection of its own and reads its answer to the end, keeping none of it."""
    r, w = await connect(port)
    w.write(request)
    while await r.read(1 << 16):
        pass
    w.close()


async def keeps_asking(port, request, stop):
    """Sends `request` again as soon as its answer has come."""
    while not stop.is_set():
        try:
            await fetch(port, request)
        except OSError:
            await asyncio.sleep(0.05)


def bundle_request(own, bundle, method='GET', headers=''):
    return f'{method} {bundle} HTTP/1.1\r\nHost: {own}\r\n{headers}Connection: close\r\n\r\n'.encode()


def cpu_seconds(pid):
    """The processor time the process has used, user and system."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


async def ranges(port, pid, bundle, only):
    """The server's peak memory above its resting one while 1 and 2 requests at once name the
    whole bundle 4,080 times in their Range."""
    own = f'127.0.0.1:{port}'
    bomb = 'Range: bytes=-' + ',-' * 4079 + '\r\n'
    for method in ('HEAD', 'GET'):
        for count in (1, 2):
            name = f'{count} {method} of {bundle} with 4,080 ranges'
            if only not in name:
                continue
            await asyncio.sleep(1)
            with open(f'/proc/{pid}/clear_refs', 'w') as f:
                f.write('5')  # the peak starts again from what is held now
            before = rss_kb(pid)
            start = time.monotonic()
            await asyncio.gather(*[fetch(port, bundle_request(own, bundle, method, bomb)) for _ in range(count)])
            took = time.monotonic() - start
            print(f'{name}: server memory {before // 1024} MB before, {memory_kb(pid, "VmHWM:") // 1024} MB '
                  f'at most; answered in {took:.2f} s', flush=True)


async def cpu_per_request(port, pid, bundle, only):
    """The server's processor time per request for the bundle, by the encodings the client accepts."""
    own = f'127.0.0.1:{port}'
    for accepts in ('', 'gzip', 'br', 'gzip, deflate, br'):
        name = f'processor time per GET of {bundle} accepting {accepts or "nothing"}'
        if only not in name:
            continue
        headers = f'Accept-Encoding: {accepts}\r\n' if accepts else ''
        count = 20
        start = cpu_seconds(pid)
        for _ in range(count):
            await fetch(port, bundle_request(own, bundle, 'GET', headers))
        print(f'{name}: {(cpu_seconds(pid) - start) / count * 1000:.1f} ms', flush=True)


def shaped_requests(own):
    """Requests the HTTP library's recursive parsers would take (a Range of many digits, a path with a NUL and
    4,000 letters after it), and a plain one to set them beside."""
    plain = f'GET /index.html HTTP/1.1\r\nHost: {own}\r\nConnection: close\r\n\r\n'
    return [
        ('a plain GET of /index.html', plain.encode()),
        ('a HEAD of /index.html with a Range of 8,100 zeros',
         plain.replace('GET', 'HEAD').replace('Connection', 'Range: bytes=0-' + '0' * 8100 + '\r\nConnection').encode()),
        ('a GET of /index.html%00. and 4,000 letters', plain.replace('/index.html', '/index.html%00.' + 'a' * 4000).encode()),
    ]


async def shapes(port, server, only):
    """Each shape once, then its processor time per request, then 1,024 of it, 128 at a time: whether the server
    lives and what it holds."""
    own = f'127.0.0.1:{port}'
    for name, request in shaped_requests(own):
        if only not in name:
            continue
        await asyncio.sleep(1)
        before = rss_kb(server.pid)
        try:
            await fetch(port, request)
        except OSError:
            pass
        await asyncio.sleep(0.5)
        if server.poll() is not None:
            print(f'{name}: the server ended ({server.returncode}) at the first', flush=True)
            return False
        start = cpu_seconds(server.pid)
        for _ in range(200):
            await fetch(port, request)
        per = (cpu_seconds(server.pid) - start) / 200 * 1000
        for _ in range(8):
            await asyncio.gather(*[fetch(port, request) for _ in range(128)], return_exceptions=True)
        print(f'{name}: {per:.2f} ms of processor each; 1,024 of them: server memory {before // 1024} MB before, '
              f'{rss_kb(server.pid) // 1024} MB after', flush=True)
    return True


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


def file_limit(hard_too, cpus, stack_unlimited):
    """The server's limit of open files: a soft limit of 1,024, and with `hard_too` a hard one; with
    `cpus`, the first that many processors only; with `stack_unlimited`, no stack limit."""
    def set_limit():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), min(1024, hard) if hard_too else hard))
        if stack_unlimited:
            resource.setrlimit(resource.RLIMIT_STACK, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        if cpus:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    return set_limit


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('tlw_dev')
    ap.add_argument('--seconds', type=float, default=15)
    ap.add_argument('--only', default='', help='run only the loads whose name holds this text')
    ap.add_argument('--memory-cap-mb', type=int, default=3072)
    ap.add_argument('--hard-file-limit', action='store_true', help='the server may not raise its 1,024 files')
    ap.add_argument('--cpus', type=int, default=0, help='the server runs on this many processors only')
    ap.add_argument('--stack-unlimited', action='store_true',
                    help='the server starts under an unlimited stack limit (its workers then get 2 MB stacks)')
    a = ap.parse_args()
    # Room here for the 3,000 connections.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    home = tempfile.mkdtemp(prefix='tlw-dev-load-')
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_CACHE_HOME=os.path.join(home, 'cache'),
               TLW_KEY_HEX='c3' * 32, TLW_DEV_TOKEN=TOKEN, TMPDIR=home)
    ui, bundle = interface(a.tlw_dev, home)
    server = subprocess.Popen([a.tlw_dev, 'serve', '--port', '0', '--ui', ui], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=env, preexec_fn=file_limit(a.hard_file_limit, a.cpus, a.stack_unlimited))
    try:
        first = server.stdout.readline().decode()
        port = int(first.split('127.0.0.1:')[1].split('/')[0])
        if not await shapes(port, server, a.only):
            return
        await ranges(port, server.pid, bundle, a.only)
        await cpu_per_request(port, server.pid, bundle, a.only)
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
            ('3,000 clients asking for /index.html',
             lambda p, o, s: [keeps_asking(p, shaped_requests(o)[0][1], s) for _ in range(3000)]),
            ('3,000 clients asking for /index.html%00. and 4,000 letters',
             lambda p, o, s: [keeps_asking(p, shaped_requests(o)[2][1], s) for _ in range(3000)]),
            (f'160 clients asking for {bundle} accepting brotli',
             lambda p, o, s: [keeps_asking(p, bundle_request(o, bundle, 'GET', 'Accept-Encoding: br\r\n'), s)
                              for _ in range(160)]),
        ]
        for name, make in loads:
            if a.only in name:
                await load(port, server.pid, a.seconds, a.memory_cap_mb * 1024, name, make)
    finally:
        server.terminate()
        server.wait()
        subprocess.run(['rm', '-rf', home])


asyncio.run(main())
