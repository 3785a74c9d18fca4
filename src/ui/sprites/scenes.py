# The things around her, in the figure's style: her rug, and the six places
# of her flat (desk, sofa, kitchen, dining table, storage shelf, bed).
import math

import cairo

from figure import GROUND, INK, W, ellipse, fill_shaded, light, outline_of, rgb, rounded, shade

WOOD = rgb('#c89a6a')
WOOD_DARK = rgb('#9a6e48')
FABRIC = rgb('#9cc3d8')
CREAM = rgb('#fff6e6')


def ground_shadow(ctx, cx, rx=70, y=GROUND):
    g = cairo.RadialGradient(cx, y, 2, cx, y, rx)
    g.add_color_stop_rgba(0, 0.2, 0.12, 0.16, 0.22)
    g.add_color_stop_rgba(1, 0.2, 0.12, 0.16, 0)
    ctx.save()
    ctx.translate(0, y)
    ctx.scale(1, 0.22)
    ctx.translate(0, -y)
    ctx.set_source(g)
    ctx.arc(cx, y, rx, 0, 2 * math.pi)
    ctx.fill()
    ctx.restore()


def rug(ctx, accent):
    base = light(accent, 0.55)
    # within the frame's safe box: her window shows all of it
    path = lambda c: ellipse(c, W / 2, GROUND - 8, 104, 18)
    fill_shaded(ctx, path, base, offset=(0, -4))
    ctx.set_source_rgba(*light(accent, 0.2)[:3], 0.9)
    ctx.set_line_width(3)
    ctx.set_dash([7, 6])
    ellipse(ctx, W / 2, GROUND - 8, 88, 13)
    ctx.stroke()
    ctx.set_dash([])
    ellipse(ctx, W / 2, GROUND - 8, 64, 8)
    ctx.set_source_rgba(*light(accent, 0.75))
    ctx.fill()


def chair(ctx, cx):
    path = lambda c: rounded(c, cx - 52, 196, 104, 120, 18)
    fill_shaded(ctx, path, WOOD)
    path = lambda c: rounded(c, cx - 40, 208, 80, 90, 12)
    fill_shaded(ctx, path, rgb('#f2c7a0'), stroke=False)


def desk(ctx, what):
    top = 296
    for x in (18, 214):
        path = lambda c, x=x: rounded(c, x, top + 8, 10, GROUND - top - 6, 3)
        fill_shaded(ctx, path, WOOD_DARK)
    path = lambda c: rounded(c, 2, top, 236, 16, 5)
    fill_shaded(ctx, path, WOOD)
    path = lambda c: rounded(c, 150, top + 16, 74, 34, 4)
    fill_shaded(ctx, path, WOOD)
    ellipse(ctx, 187, top + 33, 6, 3)
    ctx.set_source_rgba(*WOOD_DARK)
    ctx.fill()
    # a small plant at the corner
    path = lambda c: rounded(c, 22, top - 24, 24, 26, 5)
    fill_shaded(ctx, path, rgb('#e9a07a'))
    for a in (-0.6, 0, 0.6):
        ellipse(ctx, 34 + math.sin(a) * 12, top - 34 - math.cos(a) * 6, 7, 12)
        ctx.set_source_rgba(*rgb('#78b36a'))
        ctx.fill_preserve()
        ctx.set_source_rgba(*outline_of(rgb('#78b36a')))
        ctx.set_line_width(1.4)
        ctx.stroke()
    if what == 'laptop':
        path = lambda c: rounded(c, 76, top - 50, 88, 54, 6)
        fill_shaded(ctx, path, rgb('#c9ced8'))
        ellipse(ctx, 120, top - 24, 7, 7)
        ctx.set_source_rgba(1, 1, 1, 0.8)
        ctx.fill()
    if what == 'lamp':
        pass


def sofa_back(ctx):
    path = lambda c: rounded(c, 6, 214, 228, 120, 30)
    fill_shaded(ctx, path, FABRIC)
    ctx.set_source_rgba(*shade(FABRIC, 0.3)[:3], 0.6)
    ctx.set_line_width(1.6)
    ctx.move_to(120, 228)
    ctx.line_to(120, 320)
    ctx.stroke()


def sofa_front(ctx):
    path = lambda c: rounded(c, 10, 338, 220, 40, 14)
    fill_shaded(ctx, path, shade(FABRIC, 0.08))
    for x in (0, 200):
        path = lambda c, x=x: rounded(c, x, 270, 40, 108, 18)
        fill_shaded(ctx, path, FABRIC)
    for x in (26, 206):
        path = lambda c, x=x: rounded(c, x, GROUND - 4, 8, 6, 2)
        fill_shaded(ctx, path, WOOD_DARK)


def cushion(ctx, cx, y, colour):
    path = lambda c: rounded(c, cx - 28, y - 24, 56, 48, 16)
    fill_shaded(ctx, path, colour)
    ellipse(ctx, cx, y, 4, 4)
    ctx.set_source_rgba(*shade(colour, 0.3))
    ctx.fill()


def tv_glow(ctx, amount):
    g = cairo.RadialGradient(W / 2, 180, 10, W / 2, 180, 160)
    g.add_color_stop_rgba(0, 0.55, 0.75, 1, 0.16 * amount)
    g.add_color_stop_rgba(1, 0.55, 0.75, 1, 0)
    ctx.set_source(g)
    ctx.set_operator(cairo.OPERATOR_ATOP)
    ctx.paint()
    ctx.set_operator(cairo.OPERATOR_OVER)


def kitchen(ctx, i, stir, skin):
    top = 292
    path = lambda c: rounded(c, 0, top, 240, GROUND - top, 6)
    fill_shaded(ctx, path, rgb('#f1ede6'))
    path = lambda c: rounded(c, -4, top - 8, 248, 14, 5)
    fill_shaded(ctx, path, rgb('#a9b9c8'))
    for x in (30, 170):
        path = lambda c, x=x: rounded(c, x, top + 26, 40, 46, 5)
        fill_shaded(ctx, path, rgb('#e4ddd2'))
        ellipse(ctx, x + 20, top + 34, 6, 2.5)
        ctx.set_source_rgba(*rgb('#9a8f84'))
        ctx.fill()
    # the pot, the ladle she stirs with, the steam
    px, py = 120, top - 16
    path = lambda c: rounded(c, px - 40, py - 26, 80, 34, 10)
    fill_shaded(ctx, path, rgb('#e2655a'))
    path = lambda c: ellipse(c, px, py - 26, 40, 8)
    fill_shaded(ctx, path, rgb('#f6c46a'), offset=(0, 0))
    lx, ly = px + 14 * math.cos(stir), py - 26 + 4 * math.sin(stir)
    ctx.set_source_rgba(*WOOD_DARK)
    ctx.set_line_width(5)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.move_to(lx, ly)
    ctx.line_to(lx + 26, ly - 44)
    ctx.stroke()
    path = lambda c: ellipse(c, lx + 28, ly - 46, 8, 8)
    fill_shaded(ctx, path, skin, offset=(-2, -2))
    ctx.set_line_width(2.2)
    for k in range(3):
        phase = (i / 16.0 + k / 3.0) % 1.0
        sx = px - 20 + k * 20
        sy = py - 36 - phase * 46
        ctx.set_source_rgba(1, 1, 1, 0.75 * (1 - phase))
        ctx.move_to(sx, sy)
        ctx.curve_to(sx - 6, sy - 8, sx + 6, sy - 14, sx, sy - 22)
        ctx.stroke()


def dining(ctx, bite, skin):
    top = 300
    for x in (20, 210):
        path = lambda c, x=x: rounded(c, x, top + 8, 10, GROUND - top - 6, 3)
        fill_shaded(ctx, path, WOOD_DARK)
    path = lambda c: rounded(c, 0, top, 240, 14, 5)
    fill_shaded(ctx, path, rgb('#e8c49a'))
    path = lambda c: ellipse(c, 120, top - 6, 34, 12)
    fill_shaded(ctx, path, rgb('#f4f4f4'))
    ellipse(ctx, 120, top - 12, 26, 7)
    ctx.set_source_rgba(*CREAM)
    ctx.fill()
    path = lambda c: ellipse(c, 64, top - 4, 22, 8)
    fill_shaded(ctx, path, rgb('#9fd08a'))
    # chopsticks from the bowl to her mouth and back
    k = math.sin(math.pi * min(bite / 0.5, 1.0)) if bite < 0.5 else 0.0
    hx, hy = 150 - 16 * k, 286 - 70 * k
    ctx.set_source_rgba(*WOOD_DARK)
    ctx.set_line_width(2.4)
    for d in (0, 5):
        ctx.move_to(hx + d, hy)
        ctx.line_to(hx - 34 + d, hy - 6 + 10 * (1 - k))
        ctx.stroke()
    path = lambda c: ellipse(c, hx + 4, hy + 2, 8, 8)
    fill_shaded(ctx, path, skin, offset=(-2, -2))


def shelf(ctx):
    x0, top = 150, 292
    path = lambda c: rounded(c, x0, top, 88, GROUND - top, 4)
    fill_shaded(ctx, path, WOOD)
    for k, colour in enumerate(('#f3c98b', '#b9d9a8')):
        y = top + 8 + k * 44
        path = lambda c, y=y, colour=colour: rounded(c, x0 + 8, y, 72, 34, 6)
        fill_shaded(ctx, path, rgb(colour))
        ctx.set_source_rgba(*outline_of(rgb(colour))[:3], 0.5)
        ctx.set_line_width(1.2)
        for s in range(4):
            ctx.move_to(x0 + 14 + s * 18, y + 6)
            ctx.line_to(x0 + 14 + s * 18, y + 28)
            ctx.stroke()


def cloth(ctx, x, y):
    path = lambda c: rounded(c, x - 16, y - 8, 32, 16, 4)
    fill_shaded(ctx, path, rgb('#f6a5b4'))


def bed_back(ctx):
    path = lambda c: rounded(c, 0, 250, 24, 140, 10)
    fill_shaded(ctx, path, WOOD)
    path = lambda c: rounded(c, -6, 330, 252, 52, 10)
    fill_shaded(ctx, path, WOOD)
    path = lambda c: rounded(c, -4, 318, 248, 30, 12)
    fill_shaded(ctx, path, CREAM)


def duvet(ctx, breath):
    def path(c):
        c.move_to(104, 318 - breath)
        c.curve_to(130, 298 - breath, 190, 298 - breath, 246, 312)
        c.line_to(246, 360)
        c.curve_to(190, 366, 130, 364, 98, 356)
        c.close_path()
    fill_shaded(ctx, path, rgb('#f7b9a6'))
    ctx.set_source_rgba(1, 1, 1, 0.5)
    for x in range(122, 240, 24):
        ellipse(ctx, x, 330 - breath * 0.5, 3, 3)
        ctx.fill()
