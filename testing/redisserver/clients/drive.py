#!/usr/bin/python3
"""Real Redis clients, each with its own way of writing commands, for tests and benchmarks.

    drive.py [--host H] [--port P] [--password PW] LOAD --commands N [options]

Loads (every one of them sends only the commands it names, so the server's INFO commandstats
delta is what a monitor must report):
  pipeline     one redis-py pipeline of N SETs, no transaction: written whole, then read
  transaction  the same inside MULTI ... EXEC
  stream       a raw socket that keeps writing N commands (SET and GET in turn) in pieces of
               varied size while it reads the replies that come back meanwhile
  mass         redis-cli --pipe fed N SETs (it adds one ECHO of its own at the end)
  bulk         one redis-py MSET of N keys: a single command of 2N + 1 words
  benchmark    redis-benchmark -t set with --clients and --pipeline, N requests

Values: --value-size bytes each (default 16); with --command-text they are lines that read as
commands ("FLUSHALL now", "DEL user:1", RESP arrays of FLUSHALL), so a decoder that loses its
place in the stream reports commands nobody sent.

It prints one line "LOAD sent N" and exits 0 once every reply was read, 1 on any error reply
or failure.
"""

import argparse
import random
import select
import socket
import subprocess
import sys

import redis

COMMAND_TEXT = (
    b"FLUSHALL now\r\n"
    b"DEL user:1\r\n"
    b"*1\r\n$8\r\nFLUSHALL\r\n"
    b"*2\r\n$3\r\nDEL\r\n$6\r\nuser:2\r\n"
    b"SET x y\r\n"
    b"CONFIG SET requirepass gotcha\r\n"
)


def value(i, size, command_text):
    if command_text:
        unit = COMMAND_TEXT
    else:
        unit = b"value:%08d:" % i
    return (unit * (size // len(unit) + 1))[:size]


def key(i):
    return "clients:key:%d" % i


def resp(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def auth_command(password):
    return resp("AUTH", password) if password else b""


def run_pipeline(opts, transaction):
    r = redis.Redis(host=opts.host, port=opts.port, password=opts.password or None,
                    socket_timeout=300)
    p = r.pipeline(transaction=transaction)
    for i in range(opts.commands):
        p.set(key(i), value(i, opts.value_size, opts.command_text))
    replies = p.execute()
    r.close()
    if len(replies) != opts.commands or not all(replies):
        raise RuntimeError("%d replies, %d of them true" % (len(replies), sum(map(bool, replies))))


def run_bulk(opts):
    r = redis.Redis(host=opts.host, port=opts.port, password=opts.password or None,
                    socket_timeout=300)
    if not r.mset({key(i): value(i, opts.value_size, opts.command_text)
                   for i in range(opts.commands)}):
        raise RuntimeError("MSET failed")
    r.close()


def stream_commands(opts):
    for i in range(opts.commands):
        if i % 2 == 0:
            yield resp("SET", key(i), value(i, opts.value_size, opts.command_text))
        else:
            yield resp("GET", key(i - 1))


class ReplyCounter:
    """Counts whole RESP replies of SET and GET (simple strings, errors, bulk strings)."""

    def __init__(self):
        self.buf = bytearray()
        self.count = 0

    def feed(self, data):
        self.buf += data
        at = 0
        while True:
            eol = self.buf.find(b"\r\n", at)
            if eol < 0:
                break
            kind = self.buf[at:at + 1]
            if kind == b"-":
                raise RuntimeError("error reply: %r" % bytes(self.buf[at:eol]))
            if kind == b"$":
                n = int(self.buf[at + 1:eol])
                end = eol + 2 if n < 0 else eol + 2 + n + 2
                if end > len(self.buf):
                    break
                at = end
            elif kind in (b"+", b":"):
                at = eol + 2
            else:
                raise RuntimeError("unexpected reply: %r" % bytes(self.buf[at:eol]))
            self.count += 1
        del self.buf[:at]


def run_stream(opts):
    rng = random.Random(34)
    s = socket.create_connection((opts.host, opts.port), timeout=300)
    s.setblocking(False)
    counter = ReplyCounter()
    if opts.password:
        s.setblocking(True)
        s.sendall(auth_command(opts.password))
        while counter.count < 1:
            counter.feed(s.recv(65536))
        counter.count = 0
        s.setblocking(False)
    commands = stream_commands(opts)
    pending = bytearray()
    more = True
    while counter.count < opts.commands:
        while more and len(pending) < 256 * 1024:
            c = next(commands, None)
            if c is None:
                more = False
            else:
                pending += c
        readable, writable, _ = select.select([s], [s] if pending else [], [], 300)
        if not readable and not writable:
            raise RuntimeError("no progress for 300 s")
        if writable:
            # Pieces from a few bytes to 64 KB: commands cut anywhere, replies in between.
            piece = rng.choice((rng.randint(1, 64), rng.randint(64, 4096),
                                rng.randint(4096, 65536)))
            try:
                n = s.send(pending[:piece])
                del pending[:n]
            except BlockingIOError:
                pass
        if readable:
            data = s.recv(1 << 20)
            if not data:
                raise RuntimeError("the server closed the connection")
            counter.feed(data)
    s.close()


def run_mass(opts):
    args = ["redis-cli", "-h", opts.host, "-p", str(opts.port)]
    if opts.password:
        args += ["-a", opts.password, "--no-auth-warning"]
    p = subprocess.Popen(args + ["--pipe"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    for i in range(opts.commands):
        p.stdin.write(resp("SET", key(i), value(i, opts.value_size, opts.command_text)))
    p.stdin.close()
    out = p.stdout.read().decode(errors="replace")
    if p.wait() != 0 or ("errors: 0, replies: %d" % opts.commands) not in out:
        raise RuntimeError("redis-cli --pipe: " + out.strip())


def run_benchmark(opts):
    args = ["redis-benchmark", "-h", opts.host, "-p", str(opts.port), "-n", str(opts.commands),
            "-c", str(opts.clients), "-P", str(opts.pipeline), "-d", str(opts.value_size),
            "-t", "set", "-q"]
    if opts.password:
        args += ["-a", opts.password]
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if out.returncode != 0:
        raise RuntimeError("redis-benchmark: " + out.stdout.decode(errors="replace").strip())


LOADS = {
    "pipeline": lambda o: run_pipeline(o, False),
    "transaction": lambda o: run_pipeline(o, True),
    "stream": run_stream,
    "mass": run_mass,
    "bulk": run_bulk,
    "benchmark": run_benchmark,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=6379)
    ap.add_argument("--password", default="")
    ap.add_argument("load", choices=sorted(LOADS))
    ap.add_argument("--commands", type=int, required=True)
    ap.add_argument("--value-size", type=int, default=16)
    ap.add_argument("--command-text", action="store_true")
    ap.add_argument("--clients", type=int, default=2, help="benchmark only")
    ap.add_argument("--pipeline", type=int, default=5000, help="benchmark only")
    opts = ap.parse_args()
    try:
        LOADS[opts.load](opts)
    except Exception as e:  # one line for the caller, whatever failed
        print("%s failed: %s" % (opts.load, e), file=sys.stderr)
        return 1
    print("%s sent %d" % (opts.load, opts.commands))
    return 0


if __name__ == "__main__":
    sys.exit(main())
