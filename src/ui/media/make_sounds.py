#!/usr/bin/python3
# Makes the companion window's music and activity sounds: two calm tracks and
# the sounds of what she is doing, synthesised here from sines and filtered
# noise, loudness-normalised and encoded with lame. Run by hand after changing
# a sound (Debian's python3-numpy and lame); the files it writes are committed
# beside it.
#   /usr/bin/python3 src/ui/media/make_sounds.py
import os
import subprocess
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SR = 44100
TAU = 2 * np.pi


def t_of(n):
    return np.arange(n) / SR


def midi_hz(m):
    return 440.0 * 2 ** ((m - 69) / 12)


def spectrum_filter(x, gain_of_hz):
    """Zero-phase filter by the spectrum: circular, so a loop stays a loop."""
    spectrum = np.fft.rfft(x, axis=0)
    g = gain_of_hz(np.fft.rfftfreq(x.shape[0], 1 / SR))
    return np.fft.irfft(spectrum * (g if x.ndim == 1 else g[:, None]), n=x.shape[0], axis=0)


def band(lo, hi, order=2):
    def g(f):
        f = np.maximum(f, 1e-3)
        high = 1 / np.sqrt(1 + (lo / f) ** (2 * order)) if lo else 1.0
        low = 1 / np.sqrt(1 + (f / hi) ** (2 * order)) if hi else 1.0
        return high * low
    return g


def noise(rng, n, lo=None, hi=None, order=2):
    return spectrum_filter(rng.standard_normal(n), band(lo, hi, order))


def place(buf, sound, start, wrap=False):
    """Adds `sound` at sample `start`; with `wrap` the buffer is a circle."""
    n = len(buf)
    start = int(start)
    if wrap:
        idx = (start + np.arange(len(sound))) % n
        np.add.at(buf, idx, sound)
        return
    end = min(n, start + len(sound))
    if end > start >= 0:
        buf[start:end] += sound[: end - start]


def fade(x, fin, fout):
    n = len(x)
    env = np.ones(n)
    a, b = int(fin * SR), int(fout * SR)
    if a:
        env[:a] = 0.5 - 0.5 * np.cos(np.linspace(0, np.pi, a))
    if b:
        env[n - b:] *= 0.5 + 0.5 * np.cos(np.linspace(0, np.pi, b))
    return x * (env if x.ndim == 1 else env[:, None])


# ---- loudness (ITU-R BS.1770: K-weighting, 400 ms blocks, two gates) ----

def _biquad_response(b, a, f):
    z = np.exp(-1j * TAU * f / SR)
    return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)


def _k_weight(f):
    # high shelf +4 dB at 1682 Hz, then the 38 Hz high pass, designed for SR
    k = np.tan(np.pi * 1681.974450955533 / SR)
    q, vh, vb = 0.7071752369554196, 10 ** (3.999843853973347 / 20), 10 ** (3.999843853973347 / 40)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf_b = [(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0]
    shelf_a = [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0]
    k = np.tan(np.pi * 38.13547087602444 / SR)
    q = 0.5003270373238773
    a0 = 1 + k / q + k * k
    hp_b = [1, -2, 1]
    hp_a = [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0]
    return np.abs(_biquad_response(shelf_b, shelf_a, f) * _biquad_response(hp_b, hp_a, f))


def loudness(x):
    x = x if x.ndim == 2 else x[:, None]
    pad = np.zeros((SR, x.shape[1]))  # keeps the circular filter off the start
    k = spectrum_filter(np.vstack([pad, x, pad]), _k_weight)[SR:-SR]
    block, hop = int(0.4 * SR), int(0.1 * SR)
    if len(k) < block:
        k = np.vstack([k, np.zeros((block - len(k), k.shape[1]))])
    power = np.array([np.sum(np.mean(k[i:i + block] ** 2, axis=0)) for i in range(0, len(k) - block + 1, hop)])
    lufs = -0.691 + 10 * np.log10(np.maximum(power, 1e-12))
    gated = power[lufs > -70]
    relative = -0.691 + 10 * np.log10(np.mean(gated)) - 10
    return -0.691 + 10 * np.log10(np.mean(power[(lufs > -70) & (lufs > relative)]))


def normalise(x, target):
    y = x * 10 ** ((target - loudness(x)) / 20)
    peak = np.max(np.abs(y))
    if peak > 0.89:  # rare peaks above -1 dBFS are rounded off, not clipped
        y = 0.89 * np.tanh(y / 0.89)
    return y


def write_mp3(path, x, kbps):
    x = x if x.ndim == 2 else x[:, None]
    pcm = (np.clip(x, -1, 1) * 32767).astype('<i2')
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'in.wav')
        with wave.open(wav, 'wb') as w:
            w.setnchannels(x.shape[1])
            w.setsampwidth(2)
            w.setframerate(SR)
            w.writeframes(pcm.tobytes())
        mode = 'j' if x.shape[1] == 2 else 'm'
        subprocess.run(['lame', '--quiet', '--cbr', '-b', str(kbps), '-m', mode, '-q', '2', '--resample', '44.1',
                        '--noreplaygain', wav, path], check=True)
    print(f'{os.path.relpath(path, HERE)}: {len(x) / SR:.2f} s, {loudness(x):.1f} LUFS')


# ---- instruments ----

def epiano(freq, dur, vel, rng):
    """A soft electric piano: a sine carrier with a decaying modulator."""
    n = int((dur + 1.2) * SR)
    t = t_of(n)
    index = 1.6 * vel * np.exp(-t / 0.35)
    tone = np.sin(TAU * freq * t + index * np.sin(TAU * freq * t))
    tone += 0.25 * np.sin(TAU * 2.0 * freq * t + 0.3) * np.exp(-t / 0.5)
    env = np.exp(-t / (1.6 + 220 / freq)) * (1 - np.exp(-t / 0.004))
    rel = np.clip((t - dur) / 1.1, 0, 1)
    env *= 0.5 + 0.5 * np.cos(np.pi * rel)
    trem = 1 + 0.08 * np.sin(TAU * 4.6 * t + rng.uniform(0, TAU))
    return vel * tone * env * trem


def piano(freq, vel, length=5.0):
    """Struck strings: slightly stretched partials, the upper ones dying first."""
    n = int(length * SR)
    t = t_of(n)
    out = np.zeros(n)
    for k in range(1, 9):
        f = freq * k * np.sqrt(1 + 0.0004 * k * k)
        if f > 9000:
            break
        decay = (3.2 - 0.015 * freq / 10) / (1 + 0.6 * (k - 1))
        out += (0.9 ** (k - 1)) / k ** 1.2 * np.sin(TAU * f * t) * np.exp(-t / max(decay, 0.25))
    out *= 1 - np.exp(-t / (0.006 / max(vel, 0.3)))
    out *= np.clip((length - t) / 0.8, 0, 1)
    return vel * out


def pad(freqs, dur, rng, attack=4.0, release=5.0):
    n = int(dur * SR)
    t = t_of(n)
    out = np.zeros((n, 2))
    for f in freqs:
        for ch, det in ((0, -0.12), (1, 0.12)):
            vib = 0.002 * np.sin(TAU * rng.uniform(0.07, 0.15) * t + rng.uniform(0, TAU))
            phase = TAU * np.cumsum(f * (1 + det / 100 + vib)) / SR
            tone = np.sin(phase) + 0.3 * np.sin(2 * phase + 0.5) + 0.1 * np.sin(3 * phase)
            out[:, ch] += tone / len(freqs)
    env = np.minimum(1, np.minimum(t / attack, (dur - t) / release).clip(0))
    env = 0.5 - 0.5 * np.cos(np.pi * env)
    return out * env[:, None]


def reverb(x, rng, seconds=2.4, mix=0.3, lo=200, hi=5000):
    n = int(seconds * SR)
    t = t_of(n)
    ir = np.stack([rng.standard_normal(n), rng.standard_normal(n)], axis=1) * np.exp(-t * 6.9 / seconds)[:, None]
    ir = spectrum_filter(ir, band(lo, hi, 1))
    ir /= np.sqrt(np.sum(ir ** 2, axis=0))
    size = 1 << int(np.ceil(np.log2(len(x) + n)))
    wet = np.fft.irfft(np.fft.rfft(x, size, axis=0) * np.fft.rfft(ir, size, axis=0), size, axis=0)[: len(x)]
    return (1 - mix) * x + mix * wet


def pan(mono, p):
    """p from -1 (left) to 1 (right), constant power."""
    a = (p + 1) * np.pi / 4
    return np.stack([mono * np.cos(a), mono * np.sin(a)], axis=1)


# ---- the two tracks ----

def chill_lofi():
    rng = np.random.default_rng(11)
    beat = 60 / 72
    bars = 36
    n = int((bars * 4 * beat + 3.0) * SR)
    keys = np.zeros((n, 2))
    bass = np.zeros(n)
    drums = np.zeros(n)
    lead = np.zeros((n, 2))
    chords = [[53, 57, 60, 64, 67], [52, 55, 59, 62, 67], [50, 53, 57, 60, 64], [48, 52, 55, 59, 62]]
    roots = [41, 40, 38, 36]
    scale = [60, 62, 64, 65, 67, 69, 72, 74, 76]
    swing = 0.06 * beat
    kick_t = t_of(int(0.35 * SR))
    kick = np.sin(TAU * np.cumsum(48 + 70 * np.exp(-kick_t / 0.03)) / SR) * np.exp(-kick_t / 0.11)
    snare = noise(rng, int(0.25 * SR), 900, 4000) * np.exp(-t_of(int(0.25 * SR)) / 0.05)
    snare /= np.max(np.abs(snare))
    hat_n = int(0.06 * SR)
    note = 0
    for bar in range(bars):
        start = bar * 4 * beat
        c = bar % 4
        last = bar == bars - 1
        drums_on = 4 <= bar < 24 or bar >= 28
        # keys: the chord on one and on the and of two, spread a little
        for hit, length, vel in ((0.0, 1.4 * beat, 0.5), (1.5 * beat + swing, 2.3 * beat, 0.38)):
            if last and hit > 0:
                continue
            for i, m in enumerate(chords[c]):
                s = epiano(midi_hz(m), 4.5 if last else length, vel * rng.uniform(0.85, 1.0), rng)
                keys_at = start + hit + i * 0.012
                place(keys[:, 0], s * (0.55 + 0.1 * (i % 2)), keys_at * SR)
                place(keys[:, 1], s * (0.65 - 0.1 * (i % 2)), keys_at * SR)
        if bar >= 2:
            for hit, length in ((0.0, 1.8 * beat), (2.5 * beat + swing, 1.3 * beat)):
                if last and hit > 0:
                    continue
                m = roots[c] + (0 if hit == 0 else 7)
                bt = t_of(int((length + 0.3) * SR))
                b = np.sin(TAU * midi_hz(m) * bt) + 0.2 * np.sin(TAU * 2 * midi_hz(m) * bt)
                b *= (1 - np.exp(-bt / 0.01)) * np.exp(-bt / 1.2) * np.clip((length + 0.3 - bt) / 0.3, 0, 1)
                place(bass, 0.55 * b, (start + hit) * SR)
        if drums_on and not last:
            for b4 in range(4):
                at = start + b4 * beat
                if b4 in (0, 2) or (b4 == 3 and bar % 2):
                    place(drums, 0.55 * kick, (at + (0.5 * beat + swing if b4 == 3 else 0)) * SR)
                if b4 in (1, 3):
                    place(drums, 0.16 * snare, at * SR)
                for off in (0, 0.5 * beat + swing):
                    h = noise(rng, hat_n, 6000, 12000) * np.exp(-t_of(hat_n) / 0.012)
                    place(drums, (0.05 if off else 0.035) * h / np.max(np.abs(h)), (at + off) * SR)
        # a simple tune over the middle, stepping through the scale
        if 8 <= bar < 24 or 28 <= bar < 34:
            for b8 in range(8):
                if rng.random() < 0.45 or (b8 % 2 and rng.random() < 0.4):
                    continue
                note = int(np.clip(note + rng.choice([-2, -1, 1, 2, 0]), 0, len(scale) - 1))
                m = scale[note] + 12
                at = start + b8 * beat / 2 + (swing if b8 % 2 else 0)
                s = epiano(midi_hz(m), 0.5 * beat, 0.28, rng)
                place(lead[:, 0], 0.7 * s, at * SR)
                place(lead[:, 1], 0.9 * s, at * SR)
    warm = band(None, 4500, 1)
    mix = spectrum_filter(keys, warm) + 0.9 * pan(spectrum_filter(bass, band(30, 600)), 0.0)
    mix += pan(spectrum_filter(drums, band(35, 9000, 1)), 0.05) + spectrum_filter(lead, warm)
    mix = reverb(mix, rng, 1.8, 0.22)
    return fade(mix, 1.5, 3.0)


def meditation_impromptu():
    rng = np.random.default_rng(23)
    length = 249.0
    n = int(length * SR)
    out = np.zeros((n, 2))
    # slow chords under everything, one every 16 s with long overlaps
    changes = [[38, 45, 57], [35, 42, 54], [31, 43, 50], [33, 45, 52]]
    at = 0.0
    i = 0
    while at < length - 8:
        dur = min(22.0, length - at)
        p = pad([midi_hz(m) for m in changes[i % 4]], dur, rng, 5.0, 6.0)
        place(out[:, 0], 0.22 * p[:, 0], at * SR)
        place(out[:, 1], 0.22 * p[:, 1], at * SR)
        at += 16.0
        i += 1
    # piano phrases on the pentatonic scale, with long rests between them
    scale = [62, 64, 66, 69, 71, 74, 76, 78, 81, 83]
    pos = 4
    at = 6.0
    while at < length - 14:
        for _ in range(rng.integers(3, 8)):
            pos = int(np.clip(pos + rng.choice([-2, -1, -1, 1, 1, 2]), 0, len(scale) - 1))
            vel = rng.uniform(0.3, 0.55)
            s = piano(midi_hz(scale[pos]), vel, 6.0)
            p = rng.uniform(-0.35, 0.35)
            place(out[:, 0], 0.5 * s * np.cos((p + 1) * np.pi / 4), at * SR)
            place(out[:, 1], 0.5 * s * np.sin((p + 1) * np.pi / 4), at * SR)
            if rng.random() < 0.25:  # now and then a low note under the phrase
                place(out[:, 0], 0.3 * piano(midi_hz(scale[pos % 5] - 12), 0.35, 6.0), at * SR)
                place(out[:, 1], 0.3 * piano(midi_hz(scale[pos % 5] - 12), 0.35, 6.0), at * SR)
            at += rng.choice([0.6, 0.9, 1.2, 1.8])
        at += rng.uniform(2.5, 6.0)
    out = spectrum_filter(out, band(40, 6000, 1))
    out = reverb(out, rng, 4.0, 0.38, 150, 4000)
    return fade(out, 6.0, 10.0)


# ---- activity sounds (mono; loops are made on a circle so their ends meet) ----

def night():
    rng = np.random.default_rng(31)
    n = int(10.7 * SR)
    out = np.zeros(n)
    for carrier, period, pulses, level, jitter in ((3900, 0.62, 3, 1.0, 0.03), (3550, 0.83, 4, 0.55, 0.06),
                                                     (4200, 1.37, 2, 0.35, 0.1)):
        pulse_n = int(0.016 * SR)
        pt = t_of(pulse_n)
        pulse = np.sin(TAU * carrier * pt) * np.sin(np.pi * pt / pt[-1]) ** 2
        at = rng.uniform(0, period)
        while at < 10.7:
            for k in range(pulses):
                place(out, level * rng.uniform(0.8, 1.0) * pulse, (at + k * 0.034) * SR, wrap=True)
            at += period * rng.uniform(1 - jitter, 1 + jitter)
    air = noise(rng, n, 80, 500) * 0.02  # a faint night air so the chirps do not hang in nothing
    return spectrum_filter(out, band(2000, 6000, 1)) + air


def cook():
    rng = np.random.default_rng(37)
    n = int(9.4 * SR)
    swell = 1 + 0.35 * spectrum_filter(rng.standard_normal(n), band(None, 1.5, 2)) / 0.02
    simmer = noise(rng, n, 250, 1800) * np.clip(swell, 0.3, 2.0)
    out = 0.25 * simmer / np.std(simmer)
    for _ in range(int(9.4 * 30)):
        f0 = rng.uniform(450, 1600)
        d = rng.uniform(0.008, 0.03)
        bt = t_of(int(d * 4 * SR))
        b = np.sin(TAU * np.cumsum(f0 * (1 + 1.5 * bt / d)) / SR) * np.exp(-bt / d)
        place(out, rng.uniform(0.15, 0.6) * b, rng.uniform(0, n), wrap=True)
    for _ in range(12):  # a few big slow bubbles
        f0 = rng.uniform(180, 320)
        bt = t_of(int(0.12 * SR))
        b = np.sin(TAU * np.cumsum(f0 * (1 + 4 * bt)) / SR) * np.exp(-bt / 0.03)
        place(out, 0.5 * b, rng.uniform(0, n), wrap=True)
    return spectrum_filter(out, band(120, 5000, 1))


def write():
    rng = np.random.default_rng(41)
    n = int(12.0 * SR)
    out = np.zeros(n)
    at = 0.0
    while at < 12.0 - 0.05:
        for _ in range(rng.integers(2, 6)):  # strokes of one word
            d = rng.uniform(0.07, 0.32)
            m = int(d * SR)
            st = t_of(m)
            grain = np.abs(noise(rng, m, None, 60)) + 0.3
            s = noise(rng, m, 1800, 7000) * grain * np.sin(np.pi * st / d) ** 0.6
            place(out, rng.uniform(0.5, 1.0) * s, at * SR, wrap=True)
            at += d + rng.uniform(0.03, 0.12)
        at += rng.uniform(0.25, 0.9)
    return out


def work():
    rng = np.random.default_rng(43)
    n = int(20.0 * SR)
    out = np.zeros(n)

    def key(space=False):
        m = int(0.06 * SR)
        kt = t_of(m)
        click = noise(rng, m, 2500, 9000) * np.exp(-kt / 0.0025)
        body_f = rng.uniform(160, 220) if space else rng.uniform(260, 420)
        body = np.sin(TAU * body_f * kt) * np.exp(-kt / (0.018 if space else 0.01))
        tick = noise(rng, m, 900, 3500) * np.exp(-kt / 0.008)
        return 0.5 * click / np.std(click[:100]) * 0.1 + 0.6 * body + 0.25 * tick / np.std(tick[:300])

    at = 0.3
    while at < 20.0 - 0.2:
        for _ in range(rng.integers(3, 9)):
            place(out, rng.uniform(0.5, 0.9) * key(), at * SR, wrap=True)
            at += rng.uniform(0.09, 0.2)
        place(out, 0.7 * key(space=True), at * SR, wrap=True)
        at += rng.uniform(0.15, 0.3)
        if rng.random() < 0.25:
            at += rng.uniform(0.6, 1.8)  # she stops to think
    return spectrum_filter(out, band(80, 7000, 1))


def tv():
    rng = np.random.default_rng(47)
    n = int(8.9 * SR)
    out = np.zeros(n)
    vowels = [(700, 1200), (400, 2000), (300, 800), (500, 1700), (350, 2300), (600, 1000)]
    at = 0.0
    voice = 0
    while at < 8.9 - 0.1:
        base = (115, 205)[voice] * rng.uniform(0.92, 1.08)
        for k in range(rng.integers(4, 11)):  # syllables of one phrase
            d = rng.uniform(0.11, 0.24)
            m = int(d * SR)
            st = t_of(m)
            f0 = base * (1 + 0.12 * np.sin(np.pi * (k / 10 + st / d)) - 0.05 * st / d)
            f1, f2 = vowels[rng.integers(len(vowels))]
            phase = TAU * np.cumsum(f0) / SR
            syl = np.zeros(m)
            for h in range(1, int(2500 / base)):
                fh = h * base
                w = np.exp(-((fh - f1) / 180) ** 2) + 0.5 * np.exp(-((fh - f2) / 250) ** 2) + 0.05
                syl += w / h ** 0.5 * np.sin(h * phase)
            syl *= np.sin(np.pi * st / d) ** 1.5
            place(out, rng.uniform(0.6, 1.0) * syl, at * SR, wrap=True)
            at += d + rng.uniform(0.0, 0.05)
        at += rng.uniform(0.2, 0.6)
        voice = 1 - voice if rng.random() < 0.7 else voice
    hum = 0.15 * noise(rng, n, 200, 1200) * 0.1
    return spectrum_filter(out, band(180, 1700, 2)) + hum


def read():
    rng = np.random.default_rng(53)
    n = int(1.25 * SR)
    t = t_of(n)
    env = np.exp(-((t - 0.45) / 0.16) ** 2)
    whoosh = noise(rng, n, 500, 4500) * env
    crackle = np.zeros(n)
    for _ in range(40):
        at = rng.normal(0.45, 0.15)
        m = int(0.004 * SR)
        place(crackle, rng.uniform(0.3, 1.0) * noise(rng, m, 2500, 8000) * np.hanning(m), at * SR)
    flap_t = t_of(int(0.08 * SR))
    flap = np.sin(TAU * 110 * flap_t) * np.exp(-flap_t / 0.02)
    out = whoosh / np.max(np.abs(whoosh)) + 0.5 * crackle / max(np.max(np.abs(crackle)), 1e-9)
    place(out, 0.5 * flap, 0.72 * SR)
    return fade(out, 0.02, 0.25)


def tidy():
    rng = np.random.default_rng(59)
    n = int(1.2 * SR)
    out = np.zeros(n)
    for _ in range(70):
        at = rng.uniform(0.03, 0.95)
        m = int(rng.uniform(0.006, 0.035) * SR)
        g = noise(rng, m, rng.uniform(800, 2500), 7000) * np.hanning(m)
        place(out, rng.uniform(0.2, 1.0) * g * np.exp(-((at - 0.4) / 0.35) ** 2), at * SR)
    return fade(out, 0.01, 0.2)


def close():
    rng = np.random.default_rng(61)
    n = int(0.47 * SR)
    t = t_of(n)
    thock = (np.sin(TAU * 150 * t) + 0.5 * np.sin(TAU * 330 * t + 1)) * np.exp(-t / 0.035)
    click = noise(rng, n, 1500, 6000) * np.exp(-t / 0.004)
    out = thock + 0.4 * click / np.max(np.abs(click))
    place(out, 0.3 * out[: int(0.1 * SR)].copy(), 0.065 * SR)  # the phone settles once
    return fade(out * (1 - np.exp(-t / 0.001)), 0.0, 0.15)


def main():
    write_mp3(os.path.join(HERE, 'bgm', 'chill-lofi.mp3'), normalise(chill_lofi(), -20.0), 128)
    write_mp3(os.path.join(HERE, 'bgm', 'meditation-impromptu.mp3'), normalise(meditation_impromptu(), -20.0), 128)
    for name, make, target in (('night', night, -26.0), ('cook', cook, -25.0), ('write', write, -25.0),
                               ('work', work, -24.0), ('tv', tv, -25.0), ('read', read, -23.0),
                               ('tidy', tidy, -24.0), ('close', close, -23.0)):
        write_mp3(os.path.join(HERE, 'sfx', f'sfx_{name}.mp3'), normalise(make(), target), 96)


if __name__ == '__main__':
    main()
