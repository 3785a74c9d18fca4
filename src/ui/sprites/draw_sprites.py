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
from motions import home_pose, pose_key, rug_pose  # noqa: E402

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


def rug_fit(figure):
    """How her rug poses are moved to stay inside the window (the safe box
    below): a wide figure (long twin tails) makes less of the sideways
    moves, and lies where her whole length fits."""
    def box(pose):
        surface, ctx = new_canvas()
        figure.draw(ctx, pose)
        return [v / RENDER_SCALE for v in drawn_box(surface)]
    left = box(dict(posture='sit'))[0]
    lie_left, _, lie_right, _ = box(dict(posture='lie', x=-6.0))
    # room for her sway while she shifts over
    reach = min(1.0, max(0.0, (left - SAFE_LEFT - 8) / 34))
    lie_shift = max(0.0, SAFE_LEFT + 1 - lie_left) - max(0.0, lie_right - (SAFE_RIGHT - 1))
    return reach, lie_shift


def draw_rug_frame(ctx, figure, persona, pose, fit):
    reach, lie_shift = fit
    if pose.get('posture') == 'lie':
        pose = dict(pose, x=pose.get('x', 0.0) + lie_shift)
    elif pose.get('x'):
        pose = dict(pose, x=pose['x'] * reach)
    scenes.rug(ctx, rgb(persona['accent']) if persona['accent'] != '#ffffff' else rgb(persona['bottom']))
    scenes.ground_shadow(ctx, W / 2 + pose.get('x', 0.0), 64 if pose.get('posture') != 'lie' else 96, GROUND - 8)
    figure.draw(ctx, pose)


# Her furniture drawn narrower than it was laid out, about the frame's
# middle, so that it stays inside the window (see SAFE_LEFT below).
SCENE_SQUEEZE = 0.84


class scenery:
    """Draws within the squeeze; her figure draws outside it."""

    def __init__(self, ctx):
        self.ctx = ctx

    def __enter__(self):
        self.ctx.save()
        self.ctx.translate(W / 2, 0)
        self.ctx.scale(SCENE_SQUEEZE, 1)
        self.ctx.translate(-W / 2, 0)
        return self.ctx

    def __exit__(self, *exc):
        self.ctx.restore()


def draw_home_frame(ctx, figure, persona, group, pose, extras):
    cx = W / 2 + pose.get('x', 0.0)
    with scenery(ctx):
        if group == 'desk':
            scenes.chair(ctx, W / 2 + (cx - W / 2) / SCENE_SQUEEZE)
        elif group == 'sofa':
            scenes.sofa_back(ctx)
        elif group == 'bed':
            scenes.bed_back(ctx)
        elif group in ('kitchen', 'tidy'):
            scenes.ground_shadow(ctx, W / 2 + (cx - W / 2) / SCENE_SQUEEZE)
    figure.draw(ctx, pose)
    with scenery(ctx):
        if group == 'desk':
            scenes.desk(ctx, extras.get('desk') or 'none')
        elif group == 'sofa':
            scenes.sofa_front(ctx)
            if extras.get('cushion'):
                scenes.cushion(ctx, cx, 300, light(rgb(persona['accent']), 0.3))
        elif group == 'kitchen':
            scenes.kitchen(ctx, extras['kitchen'], extras['stir'], figure.skin)
        elif group == 'dining':
            scenes.dining(ctx, extras['dining'], figure.skin)
        elif group == 'tidy':
            scenes.shelf(ctx)
            scenes.cloth(ctx, W / 2 + (cx + 40 - W / 2) / SCENE_SQUEEZE, 270)
        elif group == 'bed':
            scenes.duvet(ctx, 0.0)
    if group == 'sofa' and 'tv_glow' in extras:
        scenes.tv_glow(ctx, extras['tv_glow'])
    if group == 'bed' and extras.get('bed_phone', 0.0) > 0.05:
        figure.phone(ctx, 96, 318 - 46 * extras['bed_phone'], 0.4)


# Where her drawn pixels may lie in a frame. The page shows a frame at 0.92 of
# the 520 px window's height (1.2 window px a frame px), and her lean-in
# scales it by 1.1 from the bottom centre and lifts it 6 px, her breath by a
# further 1.3 % and 2 px: kept inside this box, nothing of her or of her
# things leaves the window.
SAFE_LEFT, SAFE_TOP, SAFE_RIGHT, SAFE_BOTTOM = 10, 22, W - 10, H - 1


class DrawError(Exception):
    """A frame the build must not ship."""


def drawn_box(surface):
    """The box (left, top, right, bottom; exclusive) of the pixels drawn on, or None."""
    image = Image.frombuffer('RGBA', (surface.get_width(), surface.get_height()), bytes(surface.get_data()), 'raw',
                             'BGRa', surface.get_stride(), 1)
    return image.getchannel('A').getbbox()


def check_fits(where, surface):
    box = drawn_box(surface)
    if box is None:
        return
    left, top, right, bottom = (v / RENDER_SCALE for v in box)
    if left < SAFE_LEFT or top < SAFE_TOP or right > SAFE_RIGHT or bottom > SAFE_BOTTOM:
        raise DrawError(f'{where}: drawn over ({left:.0f}, {top:.0f})-({right:.0f}, {bottom:.0f}), outside the '
                         f'box ({SAFE_LEFT}, {SAFE_TOP})-({SAFE_RIGHT}, {SAFE_BOTTOM}) that stays in the window')


def draw_clip(job):
    """All frames of one clip: [(entry name, webp bytes)]. A frame that draws
    what an earlier frame drew is written again from the same picture."""
    bare_id, home, name, count, loop_from, sources = job
    persona = CAST[bare_id]
    figure = Figure(persona)
    fit = None if home else rug_fit(figure)
    cache = {}
    out = []
    first = {}
    for i in range(count):
        if home:
            group, pose, extras = home_pose(name, i, count, loop_from)
            key = pose_key(group, pose, extras)
        else:
            pose = rug_pose(name, i, count)
            key = pose_key(pose)
        source = first.setdefault(key, i)
        if sources is not None and sources[i] != source:
            raise DrawError(f'{bare_id}/{name}: frame {i} draws as frame {source}, its manifest says '
                             f'{sources[i]}: run src/ui/sprites/make_manifests.py')
        if key not in cache:
            surface, ctx = new_canvas()
            if home:
                draw_home_frame(ctx, figure, persona, group, pose, extras)
            else:
                draw_rug_frame(ctx, figure, persona, pose, fit)
            check_fits(f'{bare_id}/{name}/frame {i}', surface)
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
    return [(bare_id, home, name, count, manifest.get('loopFrom', {}).get(name),
             manifest.get('frameSources', {}).get(name)) for name, count in manifest['frameCounts'].items() if count > 0]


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
        try:
            for bare_id, name, entries in pool.imap_unordered(draw_clip, jobs):
                frames[bare_id][name] = entries
        except DrawError as e:
            sys.exit(f'draw_sprites.py: {e}')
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
