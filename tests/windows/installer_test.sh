#!/usr/bin/env bash
# The installer under Wine, silently ("/S"), as an administrator's deployment script runs it:
# on a first installation both programs, the Start-menu entry, the uninstaller and DataPath
# "c:kmdata" in the 32-bit view; a DataPath already set is kept; the uninstaller removes the
# programs and the entry and leaves the setting, which the other programs share.
#   installer_test.sh SETUP_EXE      (WINEPREFIX names a prepared prefix)
set -euo pipefail
setup=$1
[ -n "${WINEPREFIX:-}" ] || { echo "WINEPREFIX is not set"; exit 1; }
export WINEDEBUG=-all
unset DISPLAY
key='HKLM\SOFTWARE\Vashtorn\KM71'
folder="$WINEPREFIX/drive_c/Program Files/Card Quillon"
entry="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Card Quillon Utility.lnk"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
data_path() {
  wine reg query "$key\\Setup" /v DataPath /reg:32 2>/dev/null | tr -d '\r' |
    awk '$1 == "DataPath" && $2 == "REG_SZ" { $1 = ""; $2 = ""; sub(/^  /, ""); print }'
}
uninstall() {
  # The uninstaller runs on from a copy of itself: wait until every Wine process has ended.
  wine "C:\\Program Files\\Card Quillon\\uninstall.exe" /S
  wineserver -w
}

wine reg delete "$key" /f /reg:32 >/dev/null 2>&1 || true
[ -f "$folder/uninstall.exe" ] && uninstall
echo "-- first installation"
wine "$setup" /S || fail "the installer ended with $?"
for file in card-quillon.exe cardq.exe uninstall.exe; do
  [ -f "$folder/$file" ] || fail "$file is not installed"
done
[ -f "$entry" ] || fail "no Start-menu entry"
[ "$(data_path)" = "c:kmdata" ] || fail "DataPath is '$(data_path)', not c:kmdata"
wine "C:\\Program Files\\Card Quillon\\cardq.exe" --help >/dev/null || fail "cardq.exe does not run"

echo "-- a DataPath already set is kept"
wine reg add "$key\\Setup" /v DataPath /t REG_SZ /d 'd:\cards' /f /reg:32 >/dev/null
wine "$setup" /S || fail "the second installation ended with $?"
[ "$(data_path)" = 'd:\cards' ] || fail "DataPath is '$(data_path)', not d:\\cards"

echo "-- uninstall"
uninstall || fail "the uninstaller ended with $?"
for file in card-quillon.exe cardq.exe; do
  [ ! -e "$folder/$file" ] || fail "$file is still there"
done
[ ! -e "$entry" ] || fail "the Start-menu entry is still there"
[ "$(data_path)" = 'd:\cards' ] || fail "the uninstaller changed DataPath"

# This Wine session ran without a display: it ends here, so the next program under Wine does
# not join it and find no display.
wineserver -w
[ "$failures" = 0 ] && echo "installer: passed"
exit $((failures > 0))
