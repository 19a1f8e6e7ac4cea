#!/usr/bin/env bash
# The demo that run.sh makes, served headless for a few seconds as run.sh does without a
# display: the due requests are applied, the one not yet due and the one for an unknown card
# type stay queued, and every table checks out.
set -euo pipefail
cardq=$1
repo=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
bash "$repo/scripts/make-demo.sh" "$dir/kmdata" "$cardq"
set +e
timeout -s TERM 7 "$cardq" serve "$dir/kmdata" > "$dir/serve.log" 2>&1
set -e
cat "$dir/serve.log"
left=$("$cardq" queue "$dir/kmdata" --json)
echo "$left"
count=$(printf '%s\n' "$left" | grep -c '"recno"' || true)
[ "$count" -eq 2 ] || { echo "expected 2 requests left, found $count"; exit 1; }
printf '%s\n' "$left" | grep -q '"card_no": "5002"' || { echo "the request not yet due is gone"; exit 1; }
printf '%s\n' "$left" | grep -q '"card_no": "5003"' || { echo "the unknown card type request is gone"; exit 1; }
"$cardq" cards "$dir/kmdata" --card-no 5001 | grep -q ' 15 ' || { echo "card 5001 does not hold 15 units"; exit 1; }
"$cardq" check "$dir/kmdata/card" "$dir/kmdata/cardtype" "$dir/kmdata/cardquil"
echo "1 passed, 0 failed"
