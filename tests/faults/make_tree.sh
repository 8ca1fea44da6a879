#!/usr/bin/env bash
# Writes an earlier-layout configuration folder with STREAMS network-send
# streams and two network-receive documents, for the fault tests.
#
#   make_tree.sh FOLDER STREAMS [PAIRED]
#
# Every fourth stream loops back to the device from an ALSA capture device
# (a local-play pair), every third has an SRTP key without its type, and a
# few are already current, so every step stores some documents and leaves
# others alone. The first receive document pairs with the first PAIRED
# streams (all by default): a local-play pair past them is never converted;
# the second is only upgraded in place.
set -euo pipefail
folder=$1 streams=$2 paired=${3:-$2}
key60=$(printf '0123456789abcdef%.0s' 1 2 3 4 | cut -c1-60)
mkdir -p "$folder/netsend" "$folder/netrecv"

cat >"$folder/conf.json" <<'JSON'
{
  "DeviceInfo": {"Manager": "studio-manager", "Name": "Stage box 3"},
  "Registered": {
    "mixer": {"LoopbackId": 0, "User": "mixer"},
    "recorder": {"LoopbackId": 1, "User": "recorder", "OmitMacSrcId": true}
  },
  "DefaultState": "running",
  "Version": 3,
  "Port": 4010
}
JSON

sources=()
for i in $(seq 1 "$streams"); do
  id=$(printf 's%03d' "$i")
  profile=default srtp= address=192.0.2.$((i % 200 + 1)) type=alsa
  [ $((i % 2)) = 0 ] && profile=minimal
  [ $((i % 7)) = 0 ] && profile=normal
  [ $((i % 3)) = 0 ] && srtp=", \"SRTP\": {\"SRTPKey\": \"$key60\"}"
  [ $((i % 4)) = 1 ] && address=127.0.0.1
  [ $((i % 8)) = 5 ] && type=pipewire
  printf '{"Name": "%s", "Profile": "%s", "Enabled": true, "EnabledByAction": {"Action": "wake-%s"},\n "Source": {"Type": "%s", "Device": "hw:%d,0"},\n "Sinks": [{"Address": "%s", "Port": %d}]%s}\n' \
    "$id" "$profile" "$id" "$type" "$((i % 4))" "$address" "$((5004 + i))" "$srtp" \
    >"$folder/netsend/$id.json"
  validate=', "ValidateSrcId": true'
  [ $((i % 5)) = 0 ] && validate=
  if [ "$i" -le "$paired" ]; then
    sources+=("\"$id\": {\"Profile\": \"$profile\"$validate}")
  fi
done

{
  echo '{"Sink": {"Address": "0.0.0.0"}, "Sources": {'
  (IFS=$'\n'; echo "${sources[*]}") | sed '$!s/$/,/'
  echo '}}'
} >"$folder/netrecv/a-main.json"
cat >"$folder/netrecv/b-extra.json" <<JSON
{"Sources": {"studio": {"Profile": "minimal", "ValidateSrcId": false,
 "SRTP": {"SRTPKey": "$key60"}}}}
JSON
# Current already: no step writes it.
echo '{"Sources": {"ok": {"Enabled": false, "Profile": "normal"}}}' >"$folder/netrecv/c-current.json"
find "$folder" -type d -exec chmod 0755 {} + 
find "$folder" -type f -exec chmod 0644 {} +
