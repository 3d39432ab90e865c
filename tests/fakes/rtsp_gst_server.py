#!/usr/bin/python3
# A real RTSP server for tests: GStreamer's RTSP server serving an H.264 (or, with --codec h265,
# H.265) test pattern on a main and a sub path, with Basic or Digest authentication and a chosen
# realm; --audio adds a tone in AAC or G.711 (PCMA, PCMU) as a second track.
#
#   /usr/bin/python3 tests/fakes/rtsp_gst_server.py --port 0 --auth digest --user admin \
#       --password secret --realm "IP Camera" --main /11 --sub /12
#
# Prints "READY <port>" on stdout once it listens (port 0 picks a free one) and serves until
# killed or its stdin closes. Run it with Debian's /usr/bin/python3 (python3-gi and
# gir1.2-gst-rtsp-server-1.0): another python3 on PATH may not see Debian's gi module.
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

PIPELINES = {
    "h264": ("( videotestsrc is-live=1 ! video/x-raw,width=320,height=240,framerate=10/1 ! "
             "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! rtph264pay name=pay0 pt=96 )"),
    # A camera that sends H.265, which most browsers cannot show.
    "h265": ("( videotestsrc is-live=1 ! video/x-raw,width=320,height=240,framerate=10/1 ! "
             "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
             "rtph265pay name=pay0 pt=96 config-interval=-1 )"),
}

# The second track of --audio, payload type 97 (AAC) or the static G.711 one.
AUDIO = {
    "none": "",
    "aac": ("audiotestsrc is-live=1 wave=sine ! audio/x-raw,rate=16000,channels=1 ! voaacenc ! "
            "rtpmp4gpay name=pay1 pt=97"),
    "pcma": "audiotestsrc is-live=1 wave=sine ! audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1",
    "pcmu": "audiotestsrc is-live=1 wave=sine ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1",
}


def launch(codec, audio):
    video = PIPELINES[codec]
    if not AUDIO[audio]:
        return video
    return video[:-1] + AUDIO[audio] + " )"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", default="0")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    ap.add_argument("--user", default="admin")
    ap.add_argument("--password", default="secret")
    ap.add_argument("--realm", default="")
    ap.add_argument("--main", default="/11")
    ap.add_argument("--sub", default="/12")
    ap.add_argument("--codec", choices=sorted(PIPELINES), default="h264")
    ap.add_argument("--audio", choices=sorted(AUDIO), default="none")
    a = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(a.address)
    server.set_service(str(a.port))
    mounts = server.get_mount_points()
    for path in (a.main, a.sub):
        if not path:
            continue
        f = GstRtspServer.RTSPMediaFactory()
        f.set_launch(launch(a.codec, a.audio))
        f.set_shared(True)
        if a.auth != "none":
            role = Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
            f.add_role_from_structure(role)
        mounts.add_factory(path, f)

    if a.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if a.realm:
            auth.set_realm(a.realm)
        if a.auth == "basic":
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(a.user, a.password, token)
        server.set_auth(auth)

    if server.attach(None) == 0:
        print("FAILED attach", flush=True)
        return 1
    print("READY %d" % server.get_bound_port(), flush=True)

    loop = GLib.MainLoop()

    def on_stdin(_fd, _cond):
        loop.quit()
        return False

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.HUP | GLib.IOCondition.IN, on_stdin)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
