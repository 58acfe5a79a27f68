#!/usr/bin/env python3
"""The table of compare-ldap.sh, from its result lines (one JSON object each).

    compare-ldap.py RESULTS FIRST KEYS THREADS VERIFY_NS

RESULTS: {"key", "server", "point", "clients", "rate", "p50", "p99", "logins",
"right", "cpu_us", "client_cpu_us"} a line; FIRST: {"server", "report"} a line
(the first logins). KEYS and THREADS: the certificate kinds and slapd thread
counts in the order the run took them. VERIFY_NS: the server's salted SHA-1
verification from the benchmark, added to the floor of kept connections.

Each figure is the median of its rounds; slapd's is the thread count with the
best median rate at that point. Exits 1 when any login got a verdict that was
not right.
"""
import json
import statistics
import sys
from collections import defaultdict


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main(argv):
    results_path, first_path, keys, threads, verify_ns = argv[1:6]
    keys, threads, verify_ns = keys.split(), threads.split(), float(verify_ns or 0)
    rows = load(results_path)

    rounds = defaultdict(list)
    clients = set()
    for r in rows:
        rounds[(r["key"], r["server"], r["point"], r["clients"])].append(r)
        clients.add(r["clients"])
    clients = sorted(clients)

    def at(key, server, point, n, field):
        got = rounds.get((key, server, point, n))
        return statistics.median(r[field] for r in got) if got else None

    def best_slapd(key, point, n):
        rated = [(at(key, "slapd-" + t, point, n, "rate"), t) for t in threads]
        rated = [(r, t) for r, t in rated if r is not None]
        return max(rated)[1] if rated else None

    print("first logins (every user once, 8 clients; the syncs are stored here):")
    for f in load(first_path):
        rep = f["report"]
        print(f"  {f['server']:<6} {rep['logins_per_second']:8.1f} logins/s  p50 {rep['latency_ms']['p50']:7.2f} ms"
              f"  p99 {rep['latency_ms']['p99']:7.2f} ms  {rep['right']} of {rep['logins']} right")
    print()

    def row(label, key, server, point, n, ref_rate):
        rate = at(key, server, point, n, "rate")
        if rate is None:
            return
        line = (f"  {label:<20} {rate:10.1f} {at(key, server, point, n, 'p50'):8.2f} "
                f"{at(key, server, point, n, 'p99'):8.2f} {at(key, server, point, n, 'cpu_us'):9.1f}")
        if ref_rate:
            line += f"   x{rate / ref_rate:.2f}"
        print(line)

    for key in keys:
        if not any(k == key for k, *_ in rounds):
            continue
        print(f"== {'EC P-256' if key == 'ec' else 'RSA-2048'} certificate (figures: median of the rounds)")
        for point, title in (("new", "a new connection per login"), ("reuse", "kept connections (--reuse)")):
            if not any(k == key and p == point for k, _, p, _ in rounds):
                continue
            print(f"\n{title}")
            print(f"  {'server':<20} {'logins/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'cpu us':>9}   rate vs slapd")
            for n in clients:
                t = best_slapd(key, point, n)
                ref = at(key, "slapd-" + t, point, n, "rate") if t else None
                print(f" {n} client{'' if n == 1 else 's'}")
                if t:
                    row(f"slapd ({t} thr)", key, "slapd-" + t, point, n, None)
                row("serve sqlite", key, "sqlite", point, n, ref)
                row("serve ldap (+slapd)", key, "ldap", point, n, ref)
                if point == "reuse":
                    row("serve floor", key, "floor", point, n, ref)

        if any(k == key and p == "client" for k, _, p, _ in rounds):
            print("\nthe load's LDAP worker beside a plain libldap client, against the same slapd (default threads)")
            print(f"  {'client':<20} {'binds/s':>10} {'client cpu us/bind':>19} {'slapd cpu us/bind':>18}")
            for n in clients:
                plain = at(key, "plain", "client", n, "client_cpu_us")
                if plain is None:
                    continue
                print(f" {n} client{'' if n == 1 else 's'}")
                for server, label in (("plain", "plain libldap"), ("load", "veskhost load")):
                    rate = at(key, server, "client", n, "rate")
                    if rate is None:
                        continue
                    mine = at(key, server, "client", n, "client_cpu_us")
                    line = f"  {label:<20} {rate:10.1f} {mine:19.1f} {at(key, server, 'client', n, 'cpu_us'):18.1f}"
                    if server == "load" and plain > 0:
                        ratio = mine / plain
                        line += f"   x{ratio:.2f} of the plain client's CPU (<= 1.10: {'met' if ratio <= 1.10 else 'MISSED'})"
                    print(line)

        print("\ntargets")
        for n in clients:
            t = best_slapd(key, "new", n)
            s_rate, l_rate = at(key, "sqlite", "new", n, "rate"), t and at(key, "slapd-" + t, "new", n, "rate")
            if s_rate is not None and l_rate:
                ratio = s_rate / l_rate
                s_p99, l_p99 = at(key, "sqlite", "new", n, "p99"), at(key, "slapd-" + t, "new", n, "p99")
                s_cpu, l_cpu = at(key, "sqlite", "new", n, "cpu_us"), at(key, "slapd-" + t, "new", n, "cpu_us")
                print(f"  new connection, {n:2d} clients: serve/slapd logins/s {ratio:.2f} "
                      f"(>= 1.0: {'met' if ratio >= 1.0 else 'MISSED'}), p99 {s_p99:.2f} vs {l_p99:.2f} ms "
                      f"({'met' if s_p99 <= l_p99 else 'MISSED'}), server CPU {s_cpu:.1f} us a login vs "
                      f"{l_cpu:.1f} us a bind ({'met' if s_cpu <= l_cpu else 'MISSED'})")
            s_rate, f_rate = at(key, "sqlite", "reuse", n, "rate"), at(key, "floor", "reuse", n, "rate")
            if s_rate and f_rate:
                login_ns, floor_ns = 1e9 / s_rate, 1e9 / f_rate + verify_ns
                t = best_slapd(key, "reuse", n)
                bind = at(key, "slapd-" + t, "reuse", n, "rate") if t else None
                print(f"  kept connections, {n:2d} clients: {login_ns:.0f} ns a login against a floor of {floor_ns:.0f} ns "
                      f"({floor_ns - verify_ns:.0f} frames + {verify_ns:.0f} verification): x{login_ns / floor_ns:.2f} "
                      f"(<= 1.3: {'met' if login_ns / floor_ns <= 1.3 else 'MISSED'})"
                      + (f"; slapd {1e9 / bind:.0f} ns a bind" if bind else ""))
        for who in ("sqlite", "slapd"):
            h = at(key, who, "handshake", 8, "cpu_us")
            label = who if who == "sqlite" else ("slapd-" + (best_slapd(key, "new", 8) or ""))
            c = at(key, label, "new", 8, "cpu_us")
            if h and c is not None:
                judged = ""
                if who == "sqlite":
                    judged = f" (<= 1.3: {'met' if c / h <= 1.3 else 'MISSED'})"
                print(f"  server CPU, 8 clients, {who}: {c:.1f} us a login, {h:.1f} us a bare handshake: x{c / h:.2f}{judged}")
        print()

    failed = 0
    for r in rows:
        if r["right"] != r["logins"]:
            print(f"NOT every verdict right: {r['key']} {r['server']} {r['point']} {r['clients']}: "
                  f"{r['logins'] - r['right']} logins without a right verdict")
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv))
