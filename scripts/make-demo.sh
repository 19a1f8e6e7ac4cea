#!/usr/bin/env bash
# Makes a demo data folder: the three tables with 20 sample cards, and a handful of queued
# requests: one of each letter, one not yet due, and one for a card type that does not exist.
#   scripts/make-demo.sh DIR [CARDQ]
set -euo pipefail
dir=$1
cardq=${2:-build/bin/cardq}
"$cardq" init "$dir" --cards 20 >/dev/null
tomorrow=$(date -d tomorrow +%Y%m%d)
q() { "$cardq" enqueue "$dir" "$@" >/dev/null; }
q --command A --card-no 5001 --card-type 1 --group 3 --add-value 10 --desc "New debit card" --set last_name=Demo
q --command C --card-no 1003 --card-type 3 --group 4 --add-value 30 --desc "Thirty more days"
q --command I --card-no 5001 --add-value 5 --desc debit_left
q --command D --card-no 1002
q --command A --card-no 5002 --card-type 2 --add-value 1 --start "$tomorrow" --desc "Due tomorrow"
q --command A --card-no 5003 --card-type 9 --add-value 3 --desc "Unknown card type"
