#!/usr/bin/python3
# Draws every persona's animation pack from the manifests the page carries,
# and her portraits and home corners in the same look. The build runs it:
#   /usr/bin/python3 src/ui/sprites/draw_sprites.py <out-dir> [bare id ...]
# and gets, below <out-dir>:
#   sprites/<bare id>.zip                 one folder per clip, frame_0001.webp ...
#   docs/images/personas/<persona id>.png her portrait (image-generation reference)
#   portraits/<id without "dazi_">.png    the same portrait, for face recognition
#   docs/images/home_refs/<corner>.png    sofa, desk, dining, bedroom, kitchen
# Frames are WebP (libwebp through Debian's python3-pil), drawn once per distinct
# pose.
import hashlib
import io
import json
import multiprocessing
import os
import sys
import zipfile

import cairo
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the build leaves nothing in the source tree
sys.path.insert(0, HERE)
import scenes  # noqa: E402
from cast import CAST, DEFAULT_PERSONA  # noqa: E402
from figure import GROUND, H, W, Figure, light, rgb  # noqa: E402
from motions import home_pose, rug_pose  # noqa: E402

MANIFESTS = os.path.normpath(os.path.join(HERE, '..', 'pages', 'manifests'))
# Frames are drawn at the 240 x 400 layout's own size: the window shows them a
# little larger, and flat shapes with outlines stay clean up to scale 2.
RENDER_SCALE = 1.0
QUALITY = 78

def encode_webp(surface):
    """Cairo's premultiplied BGRA, straightened and encoded by libwebp."""
    image = Image.frombuffer('RGBA', (surface.get_width(), surface.get_height()), bytes(surface.get_data()), 'raw',
                             'BGRa', surface.get_stride(), 1)
    out = io.BytesIO()
    image.save(out, 'WEBP', quality=QUALITY, method=2)
    return out.getvalue()


def new_canvas(scale=RENDER_SCALE, width=W, height=H):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, int(width * scale), int(height * scale))
    ctx = cairo.Context(surface)
    ctx.scale(scale, scale)
    return surface, ctx


def draw_rug_frame(ctx, figure, persona, pose):
    scenes.rug(ctx, rgb(persona['accent']) if persona['accent'] != '#ffffff' else rgb(persona['bottom']))
    scenes.ground_shadow(ctx, W / 2 + pose.get('x', 0.0), 64 if pose.get('posture') != 'lie' else 100)
    figure.draw(ctx, pose)


def draw_home_frame(ctx, figure, persona, group, pose, extras):
    cx = W / 2 + pose.get('x', 0.0)
    if group == 'desk':
        scenes.chair(ctx, cx)
    elif group == 'sofa':
        scenes.sofa_back(ctx)
    elif group == 'bed':
        scenes.bed_back(ctx)
    elif group in ('kitchen', 'tidy'):
        scenes.ground_shadow(ctx, cx)
    figure.draw(ctx, pose)
    if group == 'desk':
        scenes.desk(ctx, extras.get('desk') or 'none')
    elif group == 'sofa':
        scenes.sofa_front(ctx)
        if extras.get('cushion'):
            scenes.cushion(ctx, cx, 300, light(rgb(persona['accent']), 0.3))
        if 'tv_glow' in extras:
            scenes.tv_glow(ctx, extras['tv_glow'])
    elif group == 'kitchen':
        scenes.kitchen(ctx, extras['kitchen'], extras['stir'], figure.skin)
    elif group == 'dining':
        scenes.dining(ctx, extras['dining'], figure.skin)
    elif group == 'tidy':
        scenes.shelf(ctx, extras['tidy'])
        scenes.cloth(ctx, cx + 40, 270)
    elif group == 'bed':
        k = extras.get('bed_phone', 0.0)
        scenes.duvet(ctx, 0.0)
        if k > 0.05:
            figure.phone(ctx, 96, 318 - 46 * k, 0.4)


def frame_key(*parts):
    return hashlib.sha1(json.dumps(parts, sort_keys=True, default=str).encode()).hexdigest()


def draw_clip(job):
    """All frames of one clip: [(entry name, webp bytes)]."""
    bare_id, home, name, count = job
    persona = CAST[bare_id]
    figure = Figure(persona)
    cache = {}
    out = []
    for i in range(count):
        if home:
            group, pose, extras = home_pose(name, i, count)
            key = frame_key(group, pose, extras)
        else:
            pose = rug_pose(name, i, count)
            key = frame_key(pose)
        if key not in cache:
            surface, ctx = new_canvas()
            if home:
                draw_home_frame(ctx, figure, persona, group, pose, extras)
            else:
                draw_rug_frame(ctx, figure, persona, pose)
            cache[key] = encode_webp(surface)
        out.append((f'{name}/frame_{i + 1:04d}.webp', cache[key]))
    return bare_id, name, out


def portrait(bare_id, size=512):
    """Head and shoulders on a soft disc, for image generation and the faces."""
    persona = CAST[bare_id]
    figure = Figure(persona)
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    ctx = cairo.Context(surface)
    ctx.set_source_rgba(*light(rgb(persona['accent'] if persona['accent'] != '#ffffff' else persona['bottom']), 0.7))
    ctx.paint()
    # head and shoulders: the 210 x 210 square of the layout around her face
    ctx.scale(size / 210, size / 210)
    ctx.translate(-(W / 2 - 105), -44)
    figure.draw(ctx, dict(mouth='smile', blush=0.4, arms='down'))
    return surface


def home_corner(group, size=(512, 384)):
    """One corner of her flat without her, for photos taken at home."""
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, *size)
    ctx = cairo.Context(surface)
    g = cairo.LinearGradient(0, 0, 0, size[1])
    g.add_color_stop_rgb(0, 0.98, 0.95, 0.9)
    g.add_color_stop_rgb(0.7, 0.96, 0.9, 0.84)
    g.add_color_stop_rgb(0.7, 0.86, 0.74, 0.62)
    g.add_color_stop_rgb(1, 0.8, 0.68, 0.56)
    ctx.set_source(g)
    ctx.paint()
    # a window with daylight
    ctx.set_source_rgb(0.78, 0.9, 0.98)
    ctx.rectangle(300, 40, 150, 120)
    ctx.fill()
    ctx.set_source_rgb(1, 1, 1)
    ctx.set_line_width(6)
    ctx.rectangle(300, 40, 150, 120)
    ctx.move_to(375, 40)
    ctx.line_to(375, 160)
    ctx.stroke()
    ctx.translate(size[0] / 2 - W * 0.8 / 2 * 1.0 - 20, size[1] - GROUND * 0.85 - 10)
    ctx.scale(0.85, 0.85)
    if group == 'sofa':
        scenes.sofa_back(ctx)
        scenes.sofa_front(ctx)
        scenes.cushion(ctx, 70, 300, rgb('#ffc94d'))
    elif group == 'desk':
        scenes.chair(ctx, W / 2)
        scenes.desk(ctx, 'laptop')
    elif group == 'dining':
        scenes.dining(ctx, 0.9, rgb('#ffe3d1'))
    elif group == 'bedroom':
        scenes.bed_back(ctx)
        ctx.save()
        ctx.translate(0, 0)
        scenes.duvet(ctx, 0)
        ctx.restore()
    elif group == 'kitchen':
        scenes.kitchen(ctx, 0, 0.0, rgb('#ffe3d1'))
    return surface


def jobs_for(bare_id):
    with open(os.path.join(MANIFESTS, bare_id, 'manifest.json'), encoding='utf-8') as f:
        manifest = json.load(f)
    home = manifest.get('version') == 'scene-v1'
    return [(bare_id, home, name, count) for name, count in manifest['frameCounts'].items() if count > 0]


def write_zip(path, entries):
    tmp = path + '.tmp'
    with zipfile.ZipFile(tmp, 'w', zipfile.ZIP_STORED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o600 << 16
            z.writestr(info, data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) < 2:
        print('usage: draw_sprites.py <out-dir> [bare id ...]', file=sys.stderr)
        sys.exit(2)
    out = sys.argv[1]
    ids = sys.argv[2:] or list(CAST)
    for folder in ('sprites', os.path.join('docs', 'images', 'personas'), os.path.join('docs', 'images', 'home_refs'),
                   'portraits'):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
    jobs = [job for bare_id in ids for job in jobs_for(bare_id)]
    # The longest clips first, so the pool ends together.
    jobs.sort(key=lambda j: -j[3])
    frames = {bare_id: {} for bare_id in ids}
    workers = int(os.environ.get('ORVANE_SPRITE_JOBS', '0')) or max(2, (os.cpu_count() or 4) // 2)
    with multiprocessing.Pool(workers) as pool:
        for bare_id, name, entries in pool.imap_unordered(draw_clip, jobs):
            frames[bare_id][name] = entries
    for bare_id in ids:
        entries = [e for name in sorted(frames[bare_id]) for e in frames[bare_id][name]]
        write_zip(os.path.join(out, 'sprites', bare_id + '.zip'), entries)
        picture = portrait(bare_id)
        picture.write_to_png(os.path.join(out, 'docs', 'images', 'personas', bare_id + '.png'))
        picture.write_to_png(os.path.join(out, 'portraits', bare_id.removeprefix('dazi_') + '.png'))
    for corner in ('sofa', 'desk', 'dining', 'bedroom', 'kitchen'):
        home_corner(corner).write_to_png(os.path.join(out, 'docs', 'images', 'home_refs', corner + '.png'))


if __name__ == '__main__':
    main()
