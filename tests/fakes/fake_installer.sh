#!/bin/sh
# The "#!" form of the stand-in installer (see fake_installer.cpp): records its arguments, the
# SHA-256 of the script it runs from and holds $KRV_TEST_SETUP_LOCK while it runs.
out=${FAKE_INSTALLER_OUT:?}
{
  for a in "$0" "$@"; do echo "arg $a"; done
  echo "sha256 $(sha256sum < "$0" | cut -d' ' -f1)"
  if [ -n "${KRV_TEST_SETUP_LOCK:-}" ]; then
    exec 9>>"$KRV_TEST_SETUP_LOCK" && flock 9 && echo locked
  fi
} > "$out.tmp"
mv "$out.tmp" "$out"
[ -n "${FAKE_INSTALLER_HOLD_MS:-}" ] && sleep "$(awk "BEGIN{print $FAKE_INSTALLER_HOLD_MS/1000}")"
exit "${FAKE_INSTALLER_EXIT:-0}"
