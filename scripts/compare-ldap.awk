# The table of compare-ldap.sh, from its result lines:
#   key server point clients logins_per_second p50_ms p99_ms logins right cpu_us_per_login
# Each figure is the median of its rounds; slapd's is the thread count with the
# best median rate at that point. key_order: the certificate kinds in the
# order to print them. verify_ns: the server's salted SHA-1
# verification from the benchmark, added to the floor of kept connections.
# Exits 1 when any login got a verdict that was not right.

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function add(k, field, value) { all[k, field] = all[k, field] " " value }
function at(k, field) { return ((k, field) in all) ? median(all[k, field]) : "" }

{
  k = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4
  seen[k] = 1
  keys[$1] = 1; points[$3] = 1; clients[$4] = 1
  add(k, "rate", $5); add(k, "p50", $6); add(k, "p99", $7); add(k, "cpu", $10)
  if ($9 != $8) wrong[$1 " " $2 " " $3 " " $4] = $8 - $9
}

# The slapd thread count with the best median rate at a point, or "".
function best_slapd(key, point, n,    t, nt, ts, best, r) {
  nt = split(threads, ts, " "); best = ""
  for (t = 1; t <= nt; t++) {
    r = at(key SUBSEP "slapd-" ts[t] SUBSEP point SUBSEP n, "rate")
    if (r != "" && (best == "" || r + 0 > bestRate + 0)) { best = ts[t]; bestRate = r }
  }
  return best
}

function row(label, k, ref,    r) {
  r = at(k, "rate")
  if (r == "") return
  printf "  %-20s %10.1f %8.2f %8.2f %9.1f", label, r, at(k, "p50"), at(k, "p99"), at(k, "cpu")
  if (ref != "") printf "   x%.2f", r / at(ref, "rate")
  printf "\n"
}

END {
  # In the order the run took them, which a for-in loop would not keep.
  nk = split(key_order, ordered, " ")
  for (ki = 1; ki <= nk; ki++) {
    key = ordered[ki]
    if (!(key in keys)) continue
    printf "== %s certificate (figures: median of the rounds)\n", key == "ec" ? "EC P-256" : "RSA-2048"
    for (pi = 1; pi <= 2; pi++) {
      point = pi == 1 ? "new" : "reuse"
      if (!(point in points)) continue
      printf "\n%s\n", point == "new" ? "a new connection per login" : "kept connections (--reuse)"
      printf "  %-20s %10s %8s %8s %9s   %s\n", "server", "logins/s", "p50 ms", "p99 ms", "cpu us", "rate vs slapd"
      for (n = 1; n <= 4096; n++) {
        if (!(n in clients)) continue
        t = best_slapd(key, point, n)
        ref = key SUBSEP "slapd-" t SUBSEP point SUBSEP n
        printf " %d client%s\n", n, n == 1 ? "" : "s"
        row("slapd (" t " thr)", ref, "")
        row("serve sqlite", key SUBSEP "sqlite" SUBSEP point SUBSEP n, ref)
        row("serve ldap (+slapd)", key SUBSEP "ldap" SUBSEP point SUBSEP n, ref)
        if (point == "reuse") row("serve floor", key SUBSEP "floor" SUBSEP point SUBSEP n, ref)
      }
    }

    printf "\ntargets\n"
    for (n = 1; n <= 4096; n++) {
      if (!(n in clients)) continue
      t = best_slapd(key, "new", n)
      s = key SUBSEP "sqlite" SUBSEP "new" SUBSEP n; l = key SUBSEP "slapd-" t SUBSEP "new" SUBSEP n
      if (at(s, "rate") != "" && at(l, "rate") != "") {
        ratio = at(s, "rate") / at(l, "rate")
        rate_ok = (ratio >= 1.0) ? "met" : "MISSED"
        p99_ok = (at(s, "p99") + 0 <= at(l, "p99") + 0) ? "met" : "MISSED"
        printf "  new connection, %2d clients: serve/slapd logins/s %.2f (>= 1.0: %s), p99 %.2f vs %.2f ms (%s)\n", n,
          ratio, rate_ok, at(s, "p99"), at(l, "p99"), p99_ok
      }
      s = key SUBSEP "sqlite" SUBSEP "reuse" SUBSEP n; f = key SUBSEP "floor" SUBSEP "reuse" SUBSEP n
      if (at(s, "rate") != "" && at(f, "rate") != "") {
        login_ns = 1e9 / at(s, "rate"); floor_ns = 1e9 / at(f, "rate") + verify_ns
        t = best_slapd(key, "reuse", n)
        floor_ok = (login_ns / floor_ns <= 1.3) ? "met" : "MISSED"
        printf "  kept connections, %2d clients: %.0f ns a login against a floor of %.0f ns (%.0f frames + %.0f verification): x%.2f (<= 1.3: %s); slapd %.0f ns a bind\n",
          n, login_ns, floor_ns, floor_ns - verify_ns, verify_ns, login_ns / floor_ns, floor_ok,
          1e9 / at(key SUBSEP "slapd-" t SUBSEP "reuse" SUBSEP n, "rate")
      }
    }
    split("sqlite slapd", who, " ")
    for (w = 1; w <= 2; w++) {
      h = at(key SUBSEP who[w] SUBSEP "handshake" SUBSEP 8, "cpu")
      label = who[w] == "slapd" ? "slapd-" best_slapd(key, "new", 8) : who[w]
      c = at(key SUBSEP label SUBSEP "new" SUBSEP 8, "cpu")
      if (h != "" && c != "" && h + 0 > 0) {
        judged = ""
        if (who[w] == "sqlite") judged = (c / h <= 1.3) ? " (<= 1.3: met)" : " (<= 1.3: MISSED)"
        printf "  server CPU, 8 clients, %s: %.1f us a login, %.1f us a bare handshake: x%.2f%s\n", who[w], c, h, c / h, judged
      }
    }
    printf "\n"
  }
  failed = 0
  for (w in wrong) { printf "NOT every verdict right: %s: %d logins without a right verdict\n", w, wrong[w]; failed = 1 }
  exit failed
}
