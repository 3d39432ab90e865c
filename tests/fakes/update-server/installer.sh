#!/bin/sh
# A stand-in installer for launch tests. It appends one line to $KRV_FAKE_INSTALLER_LOG: the
# SHA-256 of its own bytes as it runs, then its arguments; it holds the setup lock
# ($KRV_FAKE_SETUP_LOCK, else $XDG_RUNTIME_DIR/KorvaneSetup.lock) for $KRV_FAKE_INSTALLER_HOLD
# seconds (default 0) and exits with $KRV_FAKE_INSTALLER_EXIT (default 0).
log=${KRV_FAKE_INSTALLER_LOG:-/dev/null}
lock=${KRV_FAKE_SETUP_LOCK:-${XDG_RUNTIME_DIR:-/tmp}/KorvaneSetup.lock}
sum=$(sha256sum < "$0" | cut -d' ' -f1)
printf '%s %s\n' "$sum" "$*" >> "$log"
(
  flock -x 9
  sleep "${KRV_FAKE_INSTALLER_HOLD:-0}"
) 9>>"$lock"
exit "${KRV_FAKE_INSTALLER_EXIT:-0}"
