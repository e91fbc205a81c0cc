#!/bin/bash
# start DIR: starts a private Dovecot and writes DIR/env; stop DIR: stops it.
# Filled in by the POP3 work.
case "$1" in
  start) mkdir -p "$2"; : > "$2/env" ;;
  stop) ;;
esac
