#!/bin/bash
# Builds the libFuzzer targets of the message parsers and of the POP3 reply
# reader into BUILD_DIR/fuzz and
# runs each for SECONDS seconds on its seed corpus. Exits non-zero when a
# target crashes, hangs or fails one of its checks; 77 when clang's libFuzzer
# is not available.
#   tests/fuzz/run.sh BUILD_DIR SECONDS [libFuzzer options...]
set -uo pipefail
BUILD=${1:?build folder}
SECONDS_EACH=${2:?seconds per target}
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
mkdir -p "$BUILD/fuzz"
OUT=$(cd "$BUILD/fuzz" && pwd)
CXX=${FUZZ_CXX:-clang++}

if ! command -v "$CXX" >/dev/null || ! pkg-config --exists Qt6Core; then
  echo "fuzz: $CXX or Qt6Core (pkg-config) not found; skipped" >&2
  exit 77
fi

FLAGS=(-std=c++20 -g -O1 -fPIC -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$SRC/src" -I"$SRC/tests/parse" -I"$SRC/tests/pop3" -I"$HERE")
read -r -a QT_CFLAGS <<<"$(pkg-config --cflags Qt6Core)"
read -r -a QT_LIBS <<<"$(pkg-config --libs Qt6Core)"

# The parser sources and the reply reader, compiled once for all targets
# (again only when changed).
LIB_SOURCES=("$SRC"/src/parse/*.cpp "$SRC/tests/parse/ReferenceBody.cpp"
             "$SRC/src/pop3/Pop3ReplyReader.cpp")
HEADERS=("$SRC"/src/parse/*.h "$SRC/tests/parse/ReferenceBody.h" "$HERE/FuzzInput.h"
         "$SRC/src/pop3/Pop3ReplyReader.h" "$SRC/tests/pop3/ReferenceReply.h")
newer_than() { # target sources... : true when target is missing or older
  local target=$1; shift
  [[ -e $target ]] || return 0
  local f
  for f in "$@"; do [[ $f -nt $target ]] && return 0; done
  return 1
}
OBJECTS=()
for src in "${LIB_SOURCES[@]}"; do
  obj=$OUT/$(basename "${src%.cpp}").o
  OBJECTS+=("$obj")
  if newer_than "$obj" "$src" "${HEADERS[@]}"; then
    # -fsanitize=fuzzer-no-link: instrumented, but without libFuzzer's main.
    "$CXX" "${FLAGS[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}" \
      "${QT_CFLAGS[@]}" -c "$src" -o "$obj" || exit 1
  fi
done

status=0
for target in header body date reply; do
  bin=$OUT/fuzz_$target
  if newer_than "$bin" "$HERE/fuzz_$target.cpp" "${OBJECTS[@]}" "${HEADERS[@]}"; then
    "$CXX" "${FLAGS[@]}" "${QT_CFLAGS[@]}" "$HERE/fuzz_$target.cpp" "${OBJECTS[@]}" \
      "${QT_LIBS[@]}" -o "$bin" || exit 1
  fi
  # A fresh working corpus each run, grown from the seeds in the source tree.
  corpus=$OUT/corpus-$target
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$HERE/corpus/$target"/* "$corpus"/
  dict=$HERE/$target.dict
  [[ -e $dict ]] || dict=$HERE/parsers.dict
  echo "fuzz: $target for ${SECONDS_EACH}s"
  (cd "$OUT" && ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$SECONDS_EACH" \
      -timeout=10 -rss_limit_mb=2048 -max_len=8192 -dict="$dict" \
      -print_final_stats=1 "${@:3}" "$corpus" 2>"$OUT/fuzz_$target.log")
  rc=$?
  tail -n 12 "$OUT/fuzz_$target.log"
  if [[ $rc -ne 0 ]]; then
    echo "fuzz: $target FAILED (exit $rc); crash input and log in $OUT" >&2
    status=1
  fi
done
exit $status
