#!/usr/bin/python3
"""Holds many idle client connections to a redis-server, each having sent one
command, then drives steady traffic over them while it samples the resident
memory of a watched process (the agent). One JSON object on stdout.

  hold.py --port P --conns N --seconds S --rate R --pid PID
"""
import argparse
import json
import resource
import socket
import sys
import time


def rss_kb(pid):
    """VmRSS and VmHWM of pid, in kB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(rest.split()[0])
    return out


def reply(sock, buf):
    """Reads one simple reply line (+OK, :1, $-1, or a short bulk)."""
    while True:
        end = buf.find(b"\r\n")
        if end >= 0:
            head = buf[:end]
            rest = buf[end + 2:]
            if head[:1] == b"$" and head != b"$-1":
                n = int(head[1:])
                while len(rest) < n + 2:
                    rest += sock.recv(65536)
                rest = rest[n + 2:]
            return rest
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("server closed the connection")
        buf += chunk


def command(*words):
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        w = w if isinstance(w, bytes) else str(w).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(w), w))
    return b"".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--conns", type=int, default=8000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rate", type=float, default=2000, help="commands a second in steady traffic")
    ap.add_argument("--pid", type=int, default=0, help="process whose memory is sampled")
    ap.add_argument("--settle", type=float, default=3, help="seconds to wait after connecting")
    a = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = a.conns + 64
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))

    samples = []

    def sample(phase):
        if a.pid:
            s = rss_kb(a.pid)
            s["phase"] = phase
            s["t"] = round(time.monotonic() - t0, 2)
            samples.append(s)

    t0 = time.monotonic()
    sample("start")
    socks = []
    sent = 0
    for i in range(a.conns):
        s = socket.create_connection((a.host, a.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(command("SET", f"conn:{i}", "x"))
        reply(s, b"")
        sent += 1
        socks.append(s)
    connect_s = time.monotonic() - t0
    time.sleep(a.settle)
    sample("held")

    # Steady traffic: round robin over every held connection, paced.
    steady = 0
    begin = time.monotonic()
    next_sample = begin + 5
    i = 0
    while True:
        now = time.monotonic()
        if now - begin >= a.seconds:
            break
        due = int((now - begin) * a.rate)
        while steady < due:
            s = socks[i % len(socks)]
            op = steady % 3
            if op == 0:
                s.sendall(command("GET", f"conn:{i % len(socks)}"))
            elif op == 1:
                s.sendall(command("INCR", f"ctr:{i % 97}"))
            else:
                s.sendall(command("SET", f"conn:{i % len(socks)}", "y" * 32))
            reply(s, b"")
            steady += 1
            i += 1
        if now >= next_sample:
            sample("steady")
            next_sample += 5
        time.sleep(0.001)
    time.sleep(a.settle)
    sample("end")
    for s in socks:
        s.close()

    held = [x for x in samples if x["phase"] == "held"]
    steadys = [x for x in samples if x["phase"] in ("steady", "end")]
    out = {
        "conns": len(socks),
        "connect_seconds": round(connect_s, 2),
        "commands": sent + steady,
        "steady_commands": steady,
        "steady_seconds": a.seconds,
    }
    if held:
        out["rss_held_kb"] = held[0]["VmRSS"]
        out["threads_held"] = held[0]["Threads"]
    if steadys:
        out["rss_steady_first_kb"] = steadys[0]["VmRSS"]
        out["rss_end_kb"] = steadys[-1]["VmRSS"]
        out["rss_growth_kb"] = steadys[-1]["VmRSS"] - steadys[0]["VmRSS"]
        out["peak_rss_kb"] = steadys[-1]["VmHWM"]
    out["samples"] = samples
    json.dump(out, sys.stdout)
    print()


if __name__ == "__main__":
    main()
