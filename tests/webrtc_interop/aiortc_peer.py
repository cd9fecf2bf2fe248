#!/usr/bin/python3
# Python's aiortc as the media side of a meeting participant, for the interoperability
# test: it sends a sine tone and moving pictures (H.264), decodes what it receives, and is
# driven over stdin/stdout, one JSON object a line. Its payload numbers and extension ids
# come from the first argument (JSON), so each run numbers its codecs its own way.
#
# In:  {"cmd": "offer"}                      -> {"t": "offer", "sdp": ...}
#      {"cmd": "answer", "sdp": ...}         -> {"t": "accepted"} or {"t": "error", ...}
#      {"cmd": "remote-offer", "sdp": ...}   -> {"t": "answer", "sdp": ...} or {"t": "error", ...}
#      {"cmd": "stats"}                      -> {"t": "stats", "audio": {mid: [samples, tone_hz]},
#                                                "video": {mid: [pictures, width, height]}, "state": ...}
#      {"cmd": "quit"}
# With "vp8_camera" / "data_channel" in the numbering its offer also has a VP8-only camera
# line / a data channel.
import asyncio
import fractions
import json
import math
import sys
import time

import av
import numpy as np
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc import codecs as aiortc_codecs
from aiortc.rtcrtpparameters import RTCRtcpFeedback, RTCRtpCodecParameters


def renumber(n):
    """Gives aiortc's codec table and header extensions the run's numbers."""
    audio = aiortc_codecs.CODECS["audio"]
    audio[0].payloadType = n["opus"]
    feedback = [RTCRtcpFeedback(type="nack"), RTCRtcpFeedback(type="nack", parameter="pli")]
    video = aiortc_codecs.CODECS["video"]
    video.clear()
    for pt, rtx, name, params in (
        (n["vp8"], n["vp8"] + 1, "video/VP8", {}),
        (n["h264"], n["h264_rtx"], "video/H264",
         {"level-asymmetry-allowed": "1", "packetization-mode": "1", "profile-level-id": n["profile"]}),
    ):
        video.append(RTCRtpCodecParameters(mimeType=name, clockRate=90000, payloadType=pt,
                                           rtcpFeedback=list(feedback), parameters=params))
        video.append(RTCRtpCodecParameters(mimeType="video/rtx", clockRate=90000, payloadType=rtx,
                                           parameters={"apt": pt}))
    for kind in ("audio", "video"):
        for e in aiortc_codecs.HEADER_EXTENSIONS[kind]:
            e.id = n["mid_id"] if e.uri.endswith("sdes:mid") else n["other_id"]


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz):
        super().__init__()
        self.hz, self.n, self.start = hz, 0, None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.n * 0.02
        await asyncio.sleep(max(0, due - time.monotonic()))
        t = (np.arange(960) + self.n * 960) / 48000.0
        samples = (np.sin(2 * math.pi * self.hz * t) * 9000).astype(np.int16)
        frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate, frame.pts, frame.time_base = 48000, self.n * 960, fractions.Fraction(1, 48000)
        self.n += 1
        return frame


class Pictures(MediaStreamTrack):
    kind = "video"

    def __init__(self):
        super().__init__()
        self.n, self.start = 0, None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        due = self.start + self.n / 15.0
        await asyncio.sleep(max(0, due - time.monotonic()))
        y, x = np.mgrid[0:240, 0:320]
        rgb = np.stack([(x + self.n * 4) % 256, (y + self.n * 2) % 256, (x + y) % 256], axis=-1).astype(np.uint8)
        frame = av.VideoFrame.from_ndarray(rgb, format="rgb24")
        frame.pts, frame.time_base = self.n * 6000, fractions.Fraction(1, 90000)
        self.n += 1
        return frame


def tone_hz(samples):
    """Zero crossings upwards per second, after the first half second."""
    if len(samples) < 48000:
        return 0.0
    s = np.asarray(samples[24000:], dtype=np.int32)
    up = np.count_nonzero((s[:-1] < 0) & (s[1:] >= 0))
    return float(up) * 48000.0 / float(len(s))


class Participant:
    def __init__(self, n):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.audio, self.video, self.sizes = {}, {}, {}
        self.pc.addTransceiver(Tone(n["tone_hz"]), direction="sendrecv")
        self.pc.addTransceiver(Pictures(), direction="sendrecv")
        # Lines the relay refuses: a camera of VP8 alone, and a data channel.
        if n.get("vp8_camera"):
            vp8 = self.pc.addTransceiver("video", direction="recvonly")
            vp8.setCodecPreferences([c for c in aiortc_codecs.get_capabilities("video").codecs
                                     if c.mimeType in ("video/VP8", "video/rtx")])
        if n.get("data_channel"):
            self.pc.createDataChannel("chat")
        self.pc.on("track", self.on_track)

    def on_track(self, track):
        mid = next((t.mid for t in self.pc.getTransceivers() if t.receiver.track is track), "?")
        asyncio.ensure_future(self.consume(mid, track))

    async def consume(self, mid, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            if track.kind == "audio":
                a = frame.to_ndarray().reshape(-1)
                channels = len(frame.layout.channels)
                got = self.audio.setdefault(mid, [])
                if len(got) < 48000 * 30:
                    got.extend(a[::channels].tolist())
            else:
                self.video[mid] = self.video.get(mid, 0) + 1
                self.sizes[mid] = (frame.width, frame.height)

    def stats(self):
        return {
            "t": "stats",
            "state": self.pc.connectionState,
            "audio": {m: [len(s), tone_hz(s)] for m, s in self.audio.items()},
            "video": {m: [c, *self.sizes.get(m, (0, 0))] for m, c in self.video.items()},
        }


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    n = json.loads(sys.argv[1])
    renumber(n)
    p = Participant(n)
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        m = json.loads(line)
        cmd = m.get("cmd")
        try:
            if cmd == "offer":
                await p.pc.setLocalDescription(await p.pc.createOffer())
                say({"t": "offer", "sdp": p.pc.localDescription.sdp})
            elif cmd == "answer":
                await p.pc.setRemoteDescription(RTCSessionDescription(m["sdp"], "answer"))
                say({"t": "accepted"})
            elif cmd == "remote-offer":
                await p.pc.setRemoteDescription(RTCSessionDescription(m["sdp"], "offer"))
                await p.pc.setLocalDescription(await p.pc.createAnswer())
                say({"t": "answer", "sdp": p.pc.localDescription.sdp})
            elif cmd == "stats":
                say(p.stats())
            elif cmd == "quit":
                break
        except Exception as e:  # what the test reports as the endpoint's refusal
            say({"t": "error", "msg": f"{type(e).__name__}: {e}"})
    await p.pc.close()


asyncio.run(main())
