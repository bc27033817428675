#!/usr/bin/env python3
"""Writes the start/end chime: 8-bit unsigned mono PCM at 11025 Hz, 8610 samples.

The program embeds the output as it is, so the file must stay exactly 8654 bytes
(a 44-byte RIFF header with one "fmt " and one "data" chunk, then the samples).
Deterministic: running it again gives the same bytes.
"""
import math
import struct
import sys

RATE = 11025
SAMPLES = 8610

# A soft rising two-note chime (E6 then B6), each note a decaying sine with a
# quieter octave partial, faded in over 3 ms so nothing clicks.
NOTES = [  # (start in seconds, frequency in Hz, peak amplitude)
    (0.00, 1318.51, 0.55),
    (0.16, 1975.53, 0.45),
]


def sample(t):
    value = 0.0
    for start, freq, amp in NOTES:
        dt = t - start
        if dt < 0:
            continue
        attack = min(1.0, dt / 0.003)
        decay = math.exp(-dt * 5.5)
        phase = 2 * math.pi * freq * dt
        value += amp * attack * decay * (math.sin(phase) + 0.25 * math.sin(2 * phase))
    # Fade the tail to true silence so the last sample is the mid-point.
    tail = min(1.0, (SAMPLES / RATE - t) / 0.05)
    return value * max(0.0, tail)


def main(path):
    data = bytearray()
    for n in range(SAMPLES):
        v = sample(n / RATE)
        data.append(max(0, min(255, int(round(128 + 127 * max(-1.0, min(1.0, v)))))))
    fmt = struct.pack("<HHIIHH", 1, 1, RATE, RATE, 1, 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + bytes(data)
    wav = b"RIFF" + struct.pack("<I", len(body)) + body
    assert len(wav) == 8654, len(wav)
    with open(path, "wb") as out:
        out.write(wav)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "Velkutra.wav")
