# Flattens the JSON value on each input line into "PATH VALUE" lines, one per
# scalar: object keys joined by dots, array items by their index from 0,
# strings without their quotes (escapes kept as written). The stages read
# veskhost's JSON lines with it, since no JSON tool is installed on a fresh
# machine. A line that is not JSON stops it with exit code 2.
#
#   awk -f json-paths.awk <<<'{"a":{"b":[1,"x"]}}'   ->   a.b.0 1 / a.b.1 x

function fail(what) {
  printf "json-paths.awk: line %d, offset %d: %s\n", NR, pos, what > "/dev/stderr"
  exit 2
}
function skip() { while (pos <= n && index(" \t\r", substr(s, pos, 1))) pos++ }
function next_char() { skip(); return substr(s, pos, 1) }
function expect(c) { if (next_char() != c) fail(c " expected"); pos++ }
function text(    out, c) {
  expect("\"")
  out = ""
  while (pos <= n) {
    c = substr(s, pos, 1)
    if (c == "\\") { out = out substr(s, pos, 2); pos += 2; continue }
    pos++
    if (c == "\"") return out
    out = out c
  }
  fail("unterminated string")
}
function join(path, key) { return path == "" ? key : path "." key }
function value(path,    c, key, i, start) {
  c = next_char()
  if (c == "{") {
    pos++
    if (next_char() == "}") { pos++; return }
    for (;;) {
      key = text()
      expect(":")
      value(join(path, key))
      c = next_char(); pos++
      if (c == "}") return
      if (c != ",") fail(", or } expected")
    }
  }
  if (c == "[") {
    pos++
    if (next_char() == "]") { pos++; return }
    for (i = 0;; i++) {
      value(join(path, i))
      c = next_char(); pos++
      if (c == "]") return
      if (c != ",") fail(", or ] expected")
    }
  }
  if (c == "\"") { print path, text(); return }
  start = pos
  while (pos <= n && !index(",}] \t\r", substr(s, pos, 1))) pos++
  if (pos == start) fail("a value expected")
  print path, substr(s, start, pos - start)
}

{
  s = $0; n = length(s); pos = 1
  value("")
  if (next_char() != "") fail("text after the value")
}
