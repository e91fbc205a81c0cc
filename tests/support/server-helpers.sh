# Sourced by the scripts that start a private server on 127.0.0.1.

# A connect that succeeds means somebody listens there.
port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Prints a high port nobody listens on.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

# Every folder from / down to $1 must be enterable by the server's own
# users ($2 names the server in the messages).
open_parents() {
  local d
  d=$(cd "$1" && pwd)
  while [[ "$d" != "/" ]]; do
    local mode
    mode=$(stat -c '%a' "$d")
    if (( (8#$mode & 8#001) == 0 )); then
      echo "$(basename "$0"): making $d enterable for the $2 (o+x)" >&2
      chmod o+x "$d" || { echo "$(basename "$0"): cannot open $d for the $2" >&2; exit 1; }
    fi
    d=$(dirname "$d")
  done
}
