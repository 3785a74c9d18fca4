#!/usr/bin/python3
# Draws the pages' pictures: the twenty stickers, the built-in personas'
# avatars and the user's default avatar. Run by hand after changing a drawing
# (Debian's python3-pil); the pictures it writes are committed beside it.
#   /usr/bin/python3 src/ui/media/draw_media.py
import json
import math
import os

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
STICKERS = json.load(open(os.path.join(ROOT, 'src', 'tools', 'data', 'stickers.json'), encoding='utf-8'))

SCALE = 4  # drawn large, then reduced: smooth edges without an anti-aliasing pass


def face(d, cx, cy, r, mood, t):
    """A round cat-like face; `t` in 0..1 moves the animated parts."""
    fur = (255, 214, 150)
    line = (92, 64, 40)
    w = max(2, r // 12)
    # ears
    for side in (-1, 1):
        ex = cx + side * r * 0.62
        d.polygon([(ex - r * 0.32, cy - r * 0.55), (ex + side * r * 0.18, cy - r * 1.12), (ex + r * 0.32, cy - r * 0.45)],
                  fill=fur, outline=line)
    d.ellipse([cx - r, cy - r * 0.9, cx + r, cy + r * 0.95], fill=fur, outline=line, width=w)
    eye_y = cy - r * 0.12
    blush = (255, 150, 150)
    if mood in ('shy', 'rubface', 'love', 'kissme', 'happy', 'clap', 'thanks', 'pathead'):
        for side in (-1, 1):
            d.ellipse([cx + side * r * 0.55 - r * 0.16, cy + r * 0.18 - r * 0.09,
                       cx + side * r * 0.55 + r * 0.16, cy + r * 0.18 + r * 0.09], fill=blush)
    for side in (-1, 1):
        ex = cx + side * r * 0.36
        if mood in ('goodnight', 'tired', 'happy', 'clap', 'thanks', 'shy'):
            d.arc([ex - r * 0.14, eye_y - r * 0.1, ex + r * 0.14, eye_y + r * 0.1],
                  200 if mood in ('goodnight', 'tired') else 20, 340 if mood in ('goodnight', 'tired') else 160,
                  fill=line, width=w)
        elif mood == 'cry':
            d.line([ex - r * 0.14, eye_y, ex + r * 0.14, eye_y], fill=line, width=w)
            drop = eye_y + r * (0.15 + 0.35 * t)
            d.ellipse([ex - r * 0.06, drop, ex + r * 0.06, drop + r * 0.16], fill=(110, 170, 255))
        elif mood == 'playful' and side == 1:
            d.line([ex - r * 0.14, eye_y, ex + r * 0.14, eye_y], fill=line, width=w)
        else:
            d.ellipse([ex - r * 0.09, eye_y - r * 0.11, ex + r * 0.09, eye_y + r * 0.11], fill=line)
    my = cy + r * 0.32
    if mood in ('cry', 'sorry', 'omg', 'tired'):
        d.arc([cx - r * 0.2, my, cx + r * 0.2, my + r * 0.22], 200, 340, fill=line, width=w)
    elif mood == 'playful':
        d.arc([cx - r * 0.2, my - r * 0.1, cx + r * 0.2, my + r * 0.12], 20, 160, fill=line, width=w)
        d.ellipse([cx - r * 0.08, my + r * 0.02, cx + r * 0.1, my + r * 0.24], fill=(240, 110, 120))
    elif mood == 'kissme':
        d.ellipse([cx - r * 0.07, my - r * 0.02, cx + r * 0.07, my + r * 0.12], outline=(220, 70, 90), width=w)
    elif mood in ('omg', 'oops', 'whatudoing'):
        d.ellipse([cx - r * 0.1, my - r * 0.04, cx + r * 0.1, my + r * 0.16], fill=line)
    else:
        d.arc([cx - r * 0.22, my - r * 0.12, cx + r * 0.22, my + r * 0.14], 20, 160, fill=line, width=w)


def heart(d, cx, cy, s, color):
    d.ellipse([cx - s, cy - s * 0.7, cx, cy + s * 0.3], fill=color)
    d.ellipse([cx, cy - s * 0.7, cx + s, cy + s * 0.3], fill=color)
    d.polygon([(cx - s * 0.97, cy - s * 0.1), (cx + s * 0.97, cy - s * 0.1), (cx, cy + s * 1.05)], fill=color)


def decor(d, size, sid, t):
    """The sticker's sign beside the face."""
    s = size
    line = (92, 64, 40)
    w = max(2, s // 40)
    if sid in ('wave', 'goodmorning', 'pathead', 'clap', 'rubface'):
        ang = math.sin(t * math.pi * 2) * 0.35
        hx, hy = s * 0.8, s * 0.45
        d.ellipse([hx - s * 0.09 + ang * s * 0.1, hy - s * 0.09, hx + s * 0.09 + ang * s * 0.1, hy + s * 0.09],
                  fill=(255, 214, 150), outline=line, width=w)
    if sid == 'goodmorning':
        d.ellipse([s * 0.04, s * 0.04, s * 0.26, s * 0.26], fill=(255, 190, 60))
    if sid == 'goodnight':
        d.rectangle([s * 0.1, s * 0.72, s * 0.9, s * 0.96], fill=(150, 180, 235))
        d.text((s * 0.78, s * 0.08 - t * s * 0.06), 'z', fill=(90, 110, 200))
    if sid in ('love', 'kissme'):
        heart(d, s * 0.8, s * (0.26 - 0.04 * t), s * 0.11, (240, 80, 100))
    if sid == 'thanks':
        heart(d, s * 0.2, s * 0.2, s * 0.07, (240, 120, 120))
    if sid == 'cheer':
        d.rectangle([s * 0.72, s * 0.2, s * 0.76, s * 0.6], fill=line)
        d.polygon([(s * 0.76, s * 0.2), (s * 0.95, s * 0.28), (s * 0.76, s * 0.36)], fill=(250, 80, 60))
    if sid in ('whatudoing', 'omg'):
        d.text((s * 0.82, s * 0.1), '?', fill=(90, 110, 200))
    if sid == 'oops':
        d.line([s * 0.78, s * 0.12, s * 0.78, s * 0.32], fill=(90, 150, 230), width=w * 2)
    if sid == 'happy':
        for i in range(5):
            a = i / 5 * math.pi * 2 + t
            d.ellipse([s * 0.5 + math.cos(a) * s * 0.44 - 3, s * 0.5 + math.sin(a) * s * 0.44 - 3,
                       s * 0.5 + math.cos(a) * s * 0.44 + 3, s * 0.5 + math.sin(a) * s * 0.44 + 3],
                      fill=(255, 200, 60))
    if sid == 'takeme':
        d.ellipse([s * 0.74, s * 0.62, s * 0.94, s * 0.82], fill=(120, 200, 140), outline=line, width=w)


def sticker_frame(sid, size, t, background):
    big = size * SCALE
    img = Image.new('RGB', (big, big), background)
    d = ImageDraw.Draw(img)
    bob = math.sin(t * math.pi * 2) * big * 0.02
    face(d, big * 0.47, big * 0.55 + bob, int(big * 0.3), sid, t)
    decor(d, big, sid, t)
    return img.resize((size, size), Image.LANCZOS)


def draw_sticker(entry, out_dir):
    sid, name = entry['id'], entry['file']
    path = os.path.join(out_dir, name)
    if name.endswith('.gif'):
        frames = [sticker_frame(sid, 80, i / 4, (255, 255, 255)) for i in range(4)]
        frames = [f.convert('P', palette=Image.ADAPTIVE, colors=64) for f in frames]
        frames[0].save(path, save_all=True, append_images=frames[1:], duration=180, loop=0, optimize=True)
    else:
        sticker_frame(sid, 120, 0, (255, 252, 240)).save(path, 'JPEG', quality=86)


PERSONA_COLOURS = {
    'dazi_xiaoman': ((255, 226, 214), (120, 72, 52)),
    'dazi_anran': ((226, 240, 255), (48, 44, 60)),
    'dazi_yining': ((232, 248, 230), (70, 52, 40)),
    'dazi_zhiqiu': ((250, 238, 214), (40, 36, 36)),
    'dazi_xuman': ((236, 232, 250), (84, 56, 44)),
    'dazi_qiaoyi': ((255, 236, 240), (30, 28, 34)),
    'dazi_xiazhi': ((220, 246, 246), (150, 90, 50)),
    'dazi_xiaolu': ((250, 246, 220), (60, 40, 30)),
    'dazi_baitao': ((255, 230, 246), (230, 150, 170)),
    'dazi_ruoxing': ((228, 232, 255), (120, 130, 200)),
}


def draw_portrait(pid, out_dir):
    bg, hair = PERSONA_COLOURS[pid]
    width, height = 128, 171 if pid == 'dazi_xiaoman' else 192
    W, H = width * SCALE, height * SCALE
    img = Image.new('RGB', (W, H), bg)
    d = ImageDraw.Draw(img)
    skin = (255, 224, 200)
    line = (90, 60, 50)
    cx, cy, r = W / 2, H * 0.42, W * 0.27
    d.ellipse([cx - r * 1.25, cy - r * 1.2, cx + r * 1.25, cy + r * 1.5], fill=hair)  # hair behind
    d.rounded_rectangle([cx - r * 1.2, H * 0.72, cx + r * 1.2, H * 1.1], radius=int(r * 0.6), fill=tuple(
        max(0, c - 40) for c in bg))  # shoulders
    d.ellipse([cx - r, cy - r, cx + r, cy + r * 1.15], fill=skin)
    d.chord([cx - r * 1.05, cy - r * 1.15, cx + r * 1.05, cy + r * 0.5], 180, 360, fill=hair)  # fringe
    for side in (-1, 1):
        ex = cx + side * r * 0.4
        d.ellipse([ex - r * 0.1, cy + r * 0.1, ex + r * 0.1, cy + r * 0.34], fill=line)
        d.ellipse([ex + side * r * 0.1 - r * 0.12, cy + r * 0.45, ex + side * r * 0.1 + r * 0.12, cy + r * 0.58],
                  fill=(255, 170, 170))
    d.arc([cx - r * 0.2, cy + r * 0.5, cx + r * 0.2, cy + r * 0.72], 20, 160, fill=line, width=SCALE * 2)
    img.resize((width, height), Image.LANCZOS).save(os.path.join(out_dir, pid + '.webp'), 'WEBP', quality=88)


def draw_me(path):
    S = 256 * SCALE
    img = Image.new('RGB', (S, S), (207, 207, 207))
    d = ImageDraw.Draw(img)
    d.ellipse([S * 0.32, S * 0.18, S * 0.68, S * 0.54], fill=(250, 250, 250))
    d.chord([S * 0.14, S * 0.6, S * 0.86, S * 1.3], 180, 360, fill=(250, 250, 250))
    img.resize((256, 256), Image.LANCZOS).save(path, 'PNG', optimize=True)


def main():
    stickers = os.path.join(HERE, 'stickers')
    personas = os.path.join(HERE, 'personas')
    user = os.path.join(HERE, 'user')
    for folder in (stickers, personas, user):
        os.makedirs(folder, exist_ok=True)
    for entry in STICKERS:
        draw_sticker(entry, stickers)
    for pid in PERSONA_COLOURS:
        draw_portrait(pid, personas)
    draw_me(os.path.join(user, 'me.png'))


if __name__ == '__main__':
    main()
