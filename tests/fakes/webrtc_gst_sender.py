#!/usr/bin/python3
# A WebRTC video sender for tests: GStreamer's webrtcbin answering one offer with a VP8 test
# pattern, as a streaming server answers a viewer. Signalling is JSON lines in the form of
# go2rtc's WebSocket messages:
#   stdin:  {"type":"webrtc/offer","value":SDP}, then {"type":"webrtc/candidate","value":LINE}...
#           and {"type":"krv/frames","value":"off"|"on"} to hold back or send the frames
#   stdout: {"type":"webrtc/answer","value":SDP}, then {"type":"webrtc/candidate","value":LINE}
#           for each local candidate, {"type":"krv/connected","value":""} once the peer
#           connection is up (for the caller, not the viewer); a failure is one
#           {"type":"error","value":"webrtc/offer: ..."} and the exit (status 1).
#
#   /usr/bin/python3 tests/fakes/webrtc_gst_sender.py --address 127.0.0.1 [--address ...]
#
# ICE gathers only on the given addresses (at least one is required), over UDP only, with UPnP
# off and no STUN or TURN server: run it only inside a network namespace the test made. It ends
# when its stdin closes, when its peer connection closes or fails, and when the viewer has gone:
# its RTCP says goodbye, or its receiver reports stop for 8 s. Run it with Debian's
# /usr/bin/python3 (python3-gi, gir1.2-gst-plugins-bad-1.0, gstreamer1.0-nice,
# gstreamer1.0-plugins-good for vp8enc and rtpvp8pay).
import argparse
import json
import re
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

SOURCE = ("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=15/1 ! "
          "valve name=gate drop=false ! vp8enc deadline=1 keyframe-max-dist=15 ! rtpvp8pay pt={pt} ! "
          "capsfilter caps=application/x-rtp,media=video,encoding-name=VP8,payload={pt},clock-rate=90000")

RTCP_SILENCE_S = 8

out_lock = threading.Lock()


def out(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Sender:
    def __init__(self, addresses, loop):
        self.loop = loop
        self.addresses = addresses
        self.pipe = Gst.Pipeline.new("sender")
        self.w = Gst.ElementFactory.make("webrtcbin", "w")
        self.w.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.pipe.add(self.w)
        # A real reference to the agent for as long as the session lives.
        self.ice = self.w.get_property("ice-agent")
        self.ice.set_property("ice-tcp", False)
        self.ice.get_property("agent").set_property("upnp", False)
        for a in addresses:
            self.ice.emit("add-local-ip-address", a)
        self.w.connect("on-ice-candidate", self.on_candidate)
        self.w.connect("notify::connection-state", self.on_state)
        rtpbin = self.w.get_by_name("rtpbin")
        if rtpbin is not None:
            for sig in ("on-bye-ssrc", "on-timeout"):
                rtpbin.connect(sig, self.on_viewer_gone)
            rtpbin.connect("on-ssrc-active", self.on_viewer_rtcp)
        self.last_rtcp = 0.0
        GLib.timeout_add_seconds(1, self.check_viewer)
        self.status = 0
        self.offered = False
        self.answered = False
        self.early = []  # remote candidates that came before the answer

    def fail(self, why):
        out({"type": "error", "value": "webrtc/offer: " + why})
        self.status = 1
        self.loop.quit()
        return False

    def on_state(self, w, _pspec):
        st = w.get_property("connection-state")
        if st == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            out({"type": "krv/connected", "value": ""})
        if st in (GstWebRTC.WebRTCPeerConnectionState.CLOSED, GstWebRTC.WebRTCPeerConnectionState.FAILED):
            GLib.idle_add(self.loop.quit)

    def on_viewer_gone(self, _rtpbin, _session, _ssrc):
        GLib.idle_add(self.loop.quit)

    # Chromium sends its receiver reports about every second and says no goodbye when its page
    # closes: once reports have come, a silence of RTCP_SILENCE_S means the viewer has gone.
    def on_viewer_rtcp(self, _rtpbin, _session, _ssrc):
        self.last_rtcp = time.monotonic()

    def check_viewer(self):
        if self.last_rtcp and time.monotonic() - self.last_rtcp > RTCP_SILENCE_S:
            self.loop.quit()
            return False
        return True

    def on_candidate(self, _w, _mline, cand):
        if cand:
            out({"type": "webrtc/candidate", "value": cand})

    def handle(self, line):
        try:
            msg = json.loads(line)
        except ValueError:
            return False
        if not isinstance(msg, dict) or not isinstance(msg.get("value"), str):
            return False
        if msg.get("type") == "webrtc/offer" and not self.offered:
            self.offered = True
            try:
                self.offer(msg["value"])
            except GLib.Error as e:
                self.fail(e.message)
        elif msg.get("type") == "krv/frames":
            # The caller's source stopped (or came back): no frames go out meanwhile, the
            # connection stays, as with a server whose camera has gone quiet.
            gate = self.pipe.get_by_name("gate")
            if gate is not None:
                gate.set_property("drop", msg["value"] == "off")
        elif msg.get("type") == "webrtc/candidate" and msg["value"]:
            if self.answered:
                self.w.emit("add-ice-candidate", 0, msg["value"])
            else:
                self.early.append(msg["value"])
        return False

    def offer(self, sdp):
        m = re.search(r"a=rtpmap:(\d+) VP8/90000", sdp)
        if not m:
            return self.fail("the offer has no VP8")
        res, parsed = GstSdp.SDPMessage.new_from_text(sdp)
        if res != GstSdp.SDPResult.OK:
            return self.fail("the offer does not parse")
        src = Gst.parse_bin_from_description(SOURCE.format(pt=int(m.group(1))), True)
        self.pipe.add(src)
        if not src.link(self.w):
            return self.fail("cannot link the video")
        for pad in self.w.sinkpads:
            t = pad.get_property("transceiver")
            if t is not None:
                t.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        self.pipe.set_state(Gst.State.PLAYING)
        desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, parsed)
        self.w.emit("set-remote-description", desc, Gst.Promise.new_with_change_func(self.on_remote, None))

    def on_remote(self, promise, _data):
        promise.wait()
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            return GLib.idle_add(self.fail, "the offer was refused")
        self.w.emit("create-answer", None, Gst.Promise.new_with_change_func(self.on_answer, None))

    def on_answer(self, promise, _data):
        promise.wait()
        reply = promise.get_reply()
        answer = reply.get_value("answer") if reply is not None and reply.has_field("answer") else None
        if answer is None:
            return GLib.idle_add(self.fail, "no answer")
        self.w.emit("set-local-description", answer, Gst.Promise.new())
        out({"type": "webrtc/answer", "value": answer.sdp.as_text()})
        GLib.idle_add(self.after_answer)

    def after_answer(self):
        self.answered = True
        for c in self.early:
            self.w.emit("add-ice-candidate", 0, c)
        self.early = []
        return False

    def stop(self):
        self.pipe.set_state(Gst.State.NULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", action="append", default=[])
    a = ap.parse_args()
    if not a.address:
        sys.stderr.write("webrtc_gst_sender: at least one --address is required\n")
        return 2
    Gst.init(None)
    loop = GLib.MainLoop()
    s = Sender(a.address, loop)

    def read():
        for line in sys.stdin:
            GLib.idle_add(s.handle, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read, daemon=True).start()
    loop.run()
    s.stop()
    return s.status


if __name__ == "__main__":
    sys.exit(main())
