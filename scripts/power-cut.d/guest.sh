#!/bin/bash
# The guest's harness (kpc-harness.service, as root, at every boot). Everything it learns from
# the host's API goes out at once as one line on the record port (read and stamped outside):
#   HELLO <boot>                       the harness started
#   CHECK ok|FAIL <text>               a check of what the last cut left (boots after the first)
#   AFTER-LIST <json> / AFTER-CAMS <json>  the event and camera lists once the host serves again
#   AFTER-SETS <json>                  and the detection settings
#   LIST <json> / CAMS <json>          the event list ([id, clip state] pairs) and the camera list
#                                      ([name, label] pairs) as the API tells them, while busy
#   SETS <json>                        the detection settings ({retain_days, cameras: [name, mode,
#                                      clip]}) after each change
#   LEFT <kind> <count> <names>        files a cut left behind (kind: tmp, orphan, part)
#   NOTE <text>                        what the checks print without judging it
#   BUSY                               the home is busy: the cut may come
#   DONE                               the last boot's checks are done
# The kernel's command line names the boot (korvane.boot=K) and whether it is the last
# (korvane.last=1: check only, then power off).
set -u
boot=$(sed -n 's/.*korvane\.boot=\([0-9]*\).*/\1/p' /proc/cmdline)
last=$(sed -n 's/.*korvane\.last=\([01]\).*/\1/p' /proc/cmdline)
data=/var/lib/kpc/data
clips=$data/events/clips
base=http://127.0.0.1:8080
jar=/run/kpc-cookies
tmp=/run/kpc-harness
mkdir -p $tmp
# The record port (its name comes from qemu a moment after the device appears).
recPort() { local p; for p in /sys/class/virtio-ports/*; do [[ $(cat "$p/name" 2>/dev/null) == korvane.rec ]] && basename "$p"; done; }
for ((i = 0; i < 60; i++)); do [[ -n $(recPort) && -c /dev/$(recPort) ]] && break; sleep 0.5; done
port=$(recPort)
echo "record port: ${port:-none} ($(ls /sys/class/virtio-ports/ 2>&1 | tr '\n' ' '))"
exec 3>"/dev/$port" || { echo "no record port"; exit 1; }
# One line out: a single write, so that a line never mixes with another.
tell() { printf '%s\n' "$*" >&3; }
check() { if [[ $1 == ok ]]; then tell "CHECK ok   $2"; else tell "CHECK FAIL $2"; fi; }
waitFor() { local n=$1 i; shift; for ((i = 0; i < n * 2; i++)); do "$@" && return 0; sleep 0.5; done; return 1; }
api() { curl -s --max-time 20 -b $jar -H 'Content-Type: application/json' -H "Origin: $base" "$@"; }

tell "HELLO $boot"

# The host was started by the boot (kpc-host.service); it serves once its session address is out.
sessionURL() { head -1 /run/kpc-host.out 2>/dev/null | grep -q '^http://'; }
if waitFor 180 sessionURL && curl -s --max-time 20 -c $jar -o /dev/null "$(head -1 /run/kpc-host.out)" && waitFor 60 sh -c "curl -s --max-time 5 -b $jar -H 'Origin: $base' -o /dev/null -w '%{http_code}' $base/api/detection | grep -q 200"; then
  check ok "the host started by itself and serves (boot $boot)"
else
  check FAIL "the host does not serve after boot $boot: $(systemctl is-active kpc-host.service) $(journalctl -u kpc-host.service -o cat --no-pager | tail -5 | tr '\n' ' ')"
fi

# The whole event list, newest first, page by page, as [id, clip state] pairs ("" without a clip).
# (One jq a page: each process start costs a good part of a second in the emulated guest.)
listEvents() {
  local before='' all='[]' out p
  for ((p = 0; p < 50; p++)); do
    out=$(api "$base/api/detection/events?limit=200${before:+&before=$before}" |
      jq -r --argjson a "$all" '($a + [.events[] | [.id, (.clip.state // "")]] | tojson), (.next // "" | @uri)') || return 1
    all=$(head -1 <<<"$out")
    before=$(sed -n 2p <<<"$out")
    [[ -z $before ]] && break
  done
  printf '%s' "$all"
}
listCams() { api "$base/api/cameras" | jq -c '[.[] | [.name, (.label // "")]]' 2>/dev/null; }
# The detection settings (detection.json): the clip retention and each camera's mode and clip switch.
listSets() { api "$base/api/detection" | jq -c '{retain_days: .clips.retain_days, cameras: [.cameras[] | [.name, .mode, .clip]]}' 2>/dev/null; }

if ((boot > 0)); then
  # What the cut left: the lists first (compared outside with what was told before the cut).
  events=$(listEvents) || events=
  if [[ -n $events ]]; then tell "AFTER-LIST $events"; else check FAIL "no event list after boot $boot"; fi
  cams=$(listCams)
  if [[ -n $cams ]]; then tell "AFTER-CAMS $cams"; else check FAIL "no camera list after boot $boot (cameras.dat)"; fi
  sets=$(listSets)
  if [[ -n $sets ]]; then tell "AFTER-SETS $sets"; else check FAIL "no detection settings after boot $boot (detection.json)"; fi
  # Every state file of the data folder parses.
  bad=()
  while IFS= read -r f; do jq -e . "$f" >/dev/null 2>&1 || bad+=("${f#$data/} ($(stat -c %s "$f") bytes)"); done < <(find $data -name '*.json' -type f)
  # The journal's day files may end in a line the cut tore (the host skips it): told, not judged.
  torn=()
  while IFS= read -r f; do
    n=$(jq -Rn '[inputs | select(length > 0) | (fromjson? // "torn")] | map(select(. == "torn")) | length' "$f" 2>/dev/null)
    [[ $n != 0 ]] && torn+=("${f##*/}:${n:-unreadable}")
  done < <(find $data/events -maxdepth 1 -name '*.jsonl' -type f 2>/dev/null)
  tell "NOTE journal day files: $(find $data/events -maxdepth 1 -name '*.jsonl' -type f -printf '%f:%s ' 2>/dev/null| head -c 2000); torn lines: ${torn[*]:-none}"
  if ((${#bad[@]} == 0)); then
    check ok "state files parse: $(cd $data && find . -name '*.json' -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
  else
    check FAIL "state files that do not parse: ${bad[*]}"
  fi
  # Every listed clip plays: fetched through the API, decoded. One ffmpeg for all of them (its
  # start is slow in the emulated guest); when it reports an error, one for each to name it.
  decode() { timeout 300 ffmpeg -nostdin -v error "$@" 2>$tmp/ffmpeg.err && [[ ! -s $tmp/ffmpeg.err ]]; }
  broken=() fetched=()
  mkdir -p $tmp/clips
  for id in $(jq -r '.[] | select(.[1] == "ready" or .[1] == "partial") | .[0]' <<<"${events:-[]}"); do
    code=$(api -o $tmp/clips/$id.mp4 -w '%{http_code}' "$base/api/detection/clips/$id")
    if [[ $code == 200 ]]; then fetched+=("$id"); else broken+=("$id:HTTP-$code"); fi
  done
  args=()
  for ((j = 0; j < ${#fetched[@]}; j++)); do args+=(-i "$tmp/clips/${fetched[j]}.mp4"); done
  for ((j = 0; j < ${#fetched[@]}; j++)); do args+=(-map "$j" -f null -); done
  if ((${#fetched[@]})) && ! decode "${args[@]}"; then
    for id in "${fetched[@]}"; do
      decode -i "$tmp/clips/$id.mp4" -f null - || broken+=("$id:$(head -c 300 $tmp/ffmpeg.err | tr '\n' ' ')")
    done
  fi
  rm -rf $tmp/clips
  if ((${#broken[@]} == 0)); then check ok "every listed clip plays (${#fetched[@]} decoded)"; else check FAIL "clips that do not play (of ${#fetched[@]}): ${broken[*]}"; fi
  # What piles up: temporaries of atomic writes (.host-*.tmp and any other *.tmp), clip files no
  # event lists, unfinished parts.
  tmps=$(find $data -name '*.tmp' -printf '%P ' 2>/dev/null)
  tell "LEFT tmp $(wc -w <<<"$tmps") $tmps"
  listed=$(jq -r '.[][0]' <<<"${events:-[]}" | sort -u)
  orphans=$(find $clips -maxdepth 1 -name '*.mp4' -printf '%f\n' 2>/dev/null | sed 's/\.mp4$//' | sort -u | comm -23 - <(printf '%s\n' "$listed"))
  tell "LEFT orphan $(wc -w <<<"$orphans") $(tr '\n' ' ' <<<"$orphans")"
  parts=$(find $clips -maxdepth 1 -name '*.part' -printf '%f ' 2>/dev/null)
  tell "LEFT part $(wc -w <<<"$parts") $parts"
fi
if [[ $last == 1 ]]; then
  tell DONE
  sleep 1
  systemctl poweroff
  exit 0
fi

# The busy home. The first boot adds three cameras; a later one the fourth when it is missing.
camOn() {
  local ip=$1 name=cam-${1//./-} r
  r=$(api -w '\n%{http_code}' -X POST --data "{\"ip\":\"$ip\",\"port\":8554,\"user\":\"admin\",\"pass\":\"kpc-Secret5\"}" "$base/api/cameras")
  echo "add $ip: $r"
  r=$(api -w '\n%{http_code}' -X PUT --data '{"mode":"motion","source":"auto","clip":true}' "$base/api/detection/cameras/$name")
  echo "detection $name: $r"
}
waitFor 60 test -s /run/kpc-cam/ready
echo "cameras up: $(cat /run/kpc-cam/ready 2>/dev/null)"
have=$(listCams)
if ((boot == 0)); then
  for n in 2 3 4; do camOn 127.0.0.$n; done
  api -X PUT --data '{"clips_retain_days":1}' "$base/api/detection/settings" >/dev/null
elif ! jq -e 'map(.[0]) | index("cam-127-0-0-5")' >/dev/null 2>&1 <<<"$have"; then
  camOn 127.0.0.5
fi
tell "CAMS $(listCams)"
tell "SETS $(listSets)"

# Motion on every camera every few seconds, each on its own beat: 2 s on, then 11-14 s off (an
# event closes 10 s after its motion ends), so the home has an event every 3-4 s.
for n in 2 3 4 5; do
  (
    sleep $((3 * (n - 2)))
    for ((i = 0; i < 1000; i++)); do
      echo 'motion on' >/run/kpc-cam/$n.in
      sleep 2
      echo 'motion off' >/run/kpc-cam/$n.in
      sleep $((11 + RANDOM % 4))
    done
  ) &
done

# Until the cut: the event list every second or so; every few listings a camera's label edited
# or the clip settings saved.
busy=0
readyBefore=$(listEvents | jq -c '[.[] | select(.[1] == "ready") | .[0]]' 2>/dev/null)
for ((i = 0; i < 3600; i++)); do
  events=$(listEvents) && tell "LIST $events"
  case $((i % 8)) in
    3)
      cam=cam-127-0-0-$((2 + (boot + i / 8) % 3))
      api -X PATCH --data "{\"label\":\"Камера $boot-$i\"}" "$base/api/cameras/$cam" >/dev/null
      tell "CAMS $(listCams)"
tell "SETS $(listSets)"
      ;;
    6)
      api -X PUT --data "{\"clips_retain_days\":$((1 + (boot + i / 8) % 2))}" "$base/api/detection/settings" >/dev/null
      tell "SETS $(listSets)"
      ;;
  esac
  # Busy once a clip of this boot is ready.
  if ((busy == 0)) && jq -e --argjson old "${readyBefore:-[]}" '[.[] | select(.[1] == "ready") | .[0]] - $old | length > 0' >/dev/null 2>&1 <<<"${events:-[]}"; then
    busy=1
    tell BUSY
  fi
  sleep 1
done
