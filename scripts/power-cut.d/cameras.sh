#!/bin/bash
# The guest's four cameras (kpc-cameras.service): GStreamer's RTSP server on 127.0.0.N:8554 with
# the test build's ONVIF device on 127.0.0.N:8000 for its motion events, N = 2..5. A line
# "motion on" or "motion off" written to /run/kpc-cam/N.in queues a motion event on camera N.
# /run/kpc-cam/ready once all of them listen; runs until stopped.
set -u
d=/run/kpc-cam
mkdir -p $d
env=$(cat /opt/kpc/asan.env 2>/dev/null)
for n in 2 3 4 5; do
  ip=127.0.0.$n
  # The RTSP server serves while its standard input stays open.
  sleep infinity | /usr/bin/python3 /opt/kpc/rtsp_gst_server.py --address $ip --port 8554 --auth digest \
    --user admin --password kpc-Secret5 --main /11 --sub '' >$d/rtsp-$n.log 2>&1 &
  mkfifo $d/$n.in
  sleep infinity >$d/$n.in &
  env $env /opt/kpc/onvif_camera --addr $ip --port 8000 --user admin --pass kpc-Secret5 --hold-ms 1000 \
    --stream rtsp://$ip:8554/11 <$d/$n.in >$d/onvif-$n.log 2>&1 &
done
for ((i = 0; i < 120; i++)); do
  up=0
  for n in 2 3 4 5; do grep -qs READY $d/rtsp-$n.log && grep -qs READY $d/onvif-$n.log && up=$((up + 1)); done
  ((up == 4)) && break
  sleep 0.5
done
echo "$up" >$d/ready
wait
