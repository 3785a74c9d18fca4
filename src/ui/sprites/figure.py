# Her figure, drawn with cairo in one chibi style for every persona: dark
# outlines, two-tone cel shading, big eyes with highlights. Coordinates are in
# a 240 x 400 frame with the ground line near the bottom; `pose` says what the
# body, face and hands do in one frame.
import math

import cairo

W, H = 240, 400
GROUND = 382


def rgb(hex_colour, alpha=1.0):
    h = hex_colour.lstrip('#')
    return (int(h[0:2], 16) / 255, int(h[2:4], 16) / 255, int(h[4:6], 16) / 255, alpha)


def mix(c, other, f):
    return tuple(c[i] * (1 - f) + other[i] * f for i in range(3)) + (c[3] if len(c) > 3 else 1.0,)


def shade(c, f=0.22):
    """The colour in its own shadow: darker and a little warmer."""
    return mix(c, (0.35, 0.18, 0.28), f)


def light(c, f=0.35):
    return mix(c, (1, 1, 1), f)


def outline_of(c):
    return mix(c, (0.16, 0.09, 0.12), 0.72)


INK = (0.24, 0.15, 0.17, 1)
LINE = 2.2


def fill_shaded(ctx, path, colour, offset=(-5, -4), stroke=True, line=LINE, ink=None):
    """Fills the path, with a shadow crescent towards the lower right."""
    path(ctx)
    ctx.set_source_rgba(*shade(colour))
    ctx.fill_preserve()
    ctx.save()
    ctx.clip()
    ctx.translate(*offset)
    path(ctx)
    ctx.set_source_rgba(*colour)
    ctx.fill()
    ctx.restore()
    if stroke:
        path(ctx)
        ctx.set_source_rgba(*(ink or outline_of(colour)))
        ctx.set_line_width(line)
        ctx.set_line_join(cairo.LINE_JOIN_ROUND)
        ctx.set_line_cap(cairo.LINE_CAP_ROUND)
        ctx.stroke()


def ellipse(ctx, cx, cy, rx, ry):
    ctx.save()
    ctx.translate(cx, cy)
    ctx.scale(max(rx, 0.01), max(ry, 0.01))
    ctx.arc(0, 0, 1, 0, 2 * math.pi)
    ctx.restore()


def capsule(ctx, x1, y1, x2, y2, r):
    a = math.atan2(y2 - y1, x2 - x1)
    ctx.new_sub_path()
    ctx.arc(x2, y2, r, a - math.pi / 2, a + math.pi / 2)
    ctx.arc(x1, y1, r, a + math.pi / 2, a + 3 * math.pi / 2)
    ctx.close_path()


def rounded(ctx, x, y, w, h, r):
    ctx.new_sub_path()
    ctx.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    ctx.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    ctx.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    ctx.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


DEFAULT_POSE = dict(posture='stand', x=0.0, y=0.0, lean=0.0, head_tilt=0.0, head_dy=0.0,
                    eyes='open', open=1.0, look=(0.0, 0.0), mouth='smile', talk=0.0, brows='soft',
                    blush=0.35, arms='down', prop=None, page=0.0, hand_dy=0.0, hand_dx=0.0,
                    pencil=0.0, scale=1.0)


class Figure:
    def __init__(self, persona):
        self.p = persona
        self.hair = rgb(persona['hair'])
        self.skin = rgb(persona['skin'])
        self.top = rgb(persona['top'])
        self.bottom = rgb(persona['bottom'])
        self.legs = rgb(persona['legs'])
        self.shoes = rgb(persona['shoes'])
        self.eye = rgb(persona['eyes'])
        self.accent = rgb(persona['accent'])
        self.hair_ink = outline_of(self.hair)

    # ---- hair -----------------------------------------------------------
    def back_hair(self, ctx, hx, hy, r):
        style = self.p['hair_style']
        hair = self.hair

        def path(c):
            if style in ('long', 'side'):
                c.move_to(hx - r * 1.02, hy - r * 0.1)
                c.curve_to(hx - r * 1.15, hy + r * 1.2, hx - r * 1.05, hy + r * 1.9, hx - r * 0.6, hy + r * 2.05)
                c.line_to(hx + r * 0.6, hy + r * 2.05)
                c.curve_to(hx + r * 1.05, hy + r * 1.9, hx + r * 1.15, hy + r * 1.2, hx + r * 1.02, hy - r * 0.1)
                c.close_path()
            elif style == 'bob':
                c.move_to(hx - r * 1.08, hy - r * 0.1)
                c.curve_to(hx - r * 1.15, hy + r * 0.7, hx - r * 1.0, hy + r * 0.98, hx - r * 0.72, hy + r * 0.98)
                c.line_to(hx + r * 0.72, hy + r * 0.98)
                c.curve_to(hx + r * 1.0, hy + r * 0.98, hx + r * 1.15, hy + r * 0.7, hx + r * 1.08, hy - r * 0.1)
                c.close_path()
            elif style == 'braid':
                c.move_to(hx - r * 1.0, hy)
                c.curve_to(hx - r * 1.05, hy + r * 0.8, hx + r * 1.05, hy + r * 0.8, hx + r * 1.0, hy)
                c.close_path()
            else:
                c.move_to(hx - r * 1.0, hy)
                c.curve_to(hx - r * 1.02, hy + r * 0.72, hx + r * 1.02, hy + r * 0.72, hx + r * 1.0, hy)
                c.close_path()
        fill_shaded(ctx, path, shade(hair, 0.12), offset=(-4, -6), ink=self.hair_ink)
        if style == 'twintails':
            for s in (-1, 1):
                def tail(c, s=s):
                    c.move_to(hx + s * r * 0.85, hy - r * 0.55)
                    # kept close enough that her lean-in keeps them in the window
                    c.curve_to(hx + s * r * 1.5, hy - r * 0.4, hx + s * r * 1.45, hy + r * 1.1, hx + s * r * 1.12, hy + r * 1.7)
                    c.curve_to(hx + s * r * 1.22, hy + r * 0.9, hx + s * r * 1.02, hy + r * 0.1, hx + s * r * 0.85, hy - r * 0.2)
                    c.close_path()
                fill_shaded(ctx, tail, hair, offset=(-s * 4, -5), ink=self.hair_ink)
        if style == 'ponytail':
            def tail(c):
                c.move_to(hx + r * 0.55, hy - r * 0.85)
                c.curve_to(hx + r * 1.6, hy - r * 0.9, hx + r * 1.5, hy + r * 0.7, hx + r * 1.15, hy + r * 1.2)
                c.curve_to(hx + r * 1.15, hy + r * 0.4, hx + r * 1.0, hy - r * 0.3, hx + r * 0.6, hy - r * 0.5)
                c.close_path()
            fill_shaded(ctx, tail, hair, ink=self.hair_ink)
        if style == 'braid':
            for i in range(5):
                ellipse(ctx, hx + r * 0.78 + i * 1.5, hy + r * (0.55 + i * 0.28), r * 0.17, r * 0.16)
                ctx.set_source_rgba(*hair)
                ctx.fill_preserve()
                ctx.set_source_rgba(*self.hair_ink)
                ctx.set_line_width(1.6)
                ctx.stroke()
            ellipse(ctx, hx + r * 0.8 + 7, hy + r * 1.98, r * 0.09, r * 0.06)
            ctx.set_source_rgba(*self.accent)
            ctx.fill()

    def front_hair(self, ctx, hx, hy, r):
        style = self.p['hair_style']
        hair = self.hair

        def cap(c):
            c.move_to(hx - r * 1.04, hy + r * 0.25)
            c.curve_to(hx - r * 1.12, hy - r * 0.95, hx - r * 0.45, hy - r * 1.12, hx, hy - r * 1.1)
            c.curve_to(hx + r * 0.45, hy - r * 1.12, hx + r * 1.12, hy - r * 0.95, hx + r * 1.04, hy + r * 0.25)
            # bangs, three soft points over the brow
            c.curve_to(hx + r * 0.95, hy - r * 0.25, hx + r * 0.8, hy - r * 0.35, hx + r * 0.62, hy - r * 0.2)
            c.curve_to(hx + r * 0.5, hy - r * 0.42, hx + r * 0.3, hy - r * 0.46, hx + r * 0.18, hy - r * 0.22)
            c.curve_to(hx + r * 0.05, hy - r * 0.5, hx - r * 0.2, hy - r * 0.5, hx - r * 0.3, hy - r * 0.18)
            c.curve_to(hx - r * 0.45, hy - r * 0.45, hx - r * 0.75, hy - r * 0.4, hx - r * 0.78, hy - r * 0.12)
            c.curve_to(hx - r * 0.9, hy - r * 0.2, hx - r * 0.98, hy, hx - r * 1.04, hy + r * 0.25)
            c.close_path()
        fill_shaded(ctx, cap, hair, offset=(-4, -5), ink=self.hair_ink)
        # a soft shine band
        ctx.save()
        cap(ctx)
        ctx.clip()
        ctx.set_source_rgba(*light(hair, 0.45)[:3], 0.55)
        ctx.set_line_width(r * 0.09)
        ctx.arc(hx, hy - r * 0.05, r * 0.8, math.pi * 1.18, math.pi * 1.42)
        ctx.stroke()
        ctx.arc(hx, hy - r * 0.05, r * 0.8, math.pi * 1.55, math.pi * 1.72)
        ctx.stroke()
        ctx.restore()
        # side locks framing the face
        for s in (-1, 1):
            def lock(c, s=s):
                c.move_to(hx + s * r * 0.98, hy - r * 0.2)
                c.curve_to(hx + s * r * 1.05, hy + r * 0.4, hx + s * r * 0.95, hy + r * 0.75, hx + s * r * 0.8, hy + r * 0.9)
                c.curve_to(hx + s * r * 0.82, hy + r * 0.5, hx + s * r * 0.78, hy + r * 0.1, hx + s * r * 0.72, hy - r * 0.1)
                c.close_path()
            fill_shaded(ctx, lock, hair, offset=(-s * 2, -3), ink=self.hair_ink)
        if style == 'side':
            def tail(c):
                c.move_to(hx - r * 0.9, hy - r * 0.45)
                c.curve_to(hx - r * 1.55, hy - r * 0.2, hx - r * 1.45, hy + r * 0.9, hx - r * 1.05, hy + r * 1.35)
                c.curve_to(hx - r * 1.1, hy + r * 0.6, hx - r * 1.05, hy + r * 0.1, hx - r * 0.95, hy - r * 0.1)
                c.close_path()
            fill_shaded(ctx, tail, hair, offset=(3, -4), ink=self.hair_ink)
        if style == 'bun':
            ellipse(ctx, hx, hy - r * 1.12, r * 0.38, r * 0.3)
            path = lambda c: ellipse(c, hx, hy - r * 1.12, r * 0.38, r * 0.3)
            fill_shaded(ctx, path, hair, ink=self.hair_ink)
        self.accessory(ctx, hx, hy, r)

    def accessory(self, ctx, hx, hy, r):
        kind = self.p['accessory']
        acc = self.accent
        if kind == 'clip':
            for i in range(2):
                capsule(ctx, hx + r * 0.42 + i * 8, hy - r * 0.78 + i * 3, hx + r * 0.62 + i * 8, hy - r * 0.62 + i * 3, 3)
                ctx.set_source_rgba(*acc)
                ctx.fill_preserve()
                ctx.set_source_rgba(*outline_of(acc))
                ctx.set_line_width(1.4)
                ctx.stroke()
        elif kind == 'flower':
            fx, fy = hx - r * 0.62, hy - r * 0.72
            for i in range(5):
                a = i * 2 * math.pi / 5
                ellipse(ctx, fx + math.cos(a) * 7, fy + math.sin(a) * 7, 6, 6)
                ctx.set_source_rgba(*acc)
                ctx.fill_preserve()
                ctx.set_source_rgba(*outline_of(acc))
                ctx.set_line_width(1.3)
                ctx.stroke()
            ellipse(ctx, fx, fy, 4, 4)
            ctx.set_source_rgba(*rgb('#ffe27a'))
            ctx.fill()
        elif kind == 'beret':
            path = lambda c: ellipse(c, hx + r * 0.1, hy - r * 0.95, r * 0.85, r * 0.3)
            fill_shaded(ctx, path, acc)
            ellipse(ctx, hx + r * 0.1, hy - r * 1.25, 4, 4)
            ctx.set_source_rgba(*shade(acc))
            ctx.fill()
        elif kind == 'bow':
            bx, by = hx + r * 0.7, hy - r * 0.85
            for s in (-1, 1):
                ctx.move_to(bx, by)
                ctx.line_to(bx + s * 16, by - 10)
                ctx.line_to(bx + s * 16, by + 10)
                ctx.close_path()
                ctx.set_source_rgba(*acc)
                ctx.fill_preserve()
                ctx.set_source_rgba(*outline_of(acc))
                ctx.set_line_width(1.5)
                ctx.stroke()
            ellipse(ctx, bx, by, 4.5, 4.5)
            ctx.set_source_rgba(*shade(acc))
            ctx.fill()
        elif kind == 'headphones':
            ctx.set_source_rgba(*rgb('#3a3446'))
            ctx.set_line_width(6)
            ctx.arc(hx, hy - r * 0.05, r * 1.08, math.pi * 1.08, math.pi * 1.92)
            ctx.stroke()
            for s in (-1, 1):
                path = lambda c, s=s: rounded(c, hx + s * r * 1.05 - 9, hy - r * 0.15, 18, 30, 8)
                fill_shaded(ctx, path, acc)
        elif kind == 'bunny':
            for s in (-1, 1):
                path = lambda c, s=s: ellipse(c, hx + s * r * 0.38, hy - r * 1.35, r * 0.16, r * 0.42)
                fill_shaded(ctx, path, rgb('#ffffff'), ink=outline_of(rgb('#ffb7a8')))
                ellipse(ctx, hx + s * r * 0.38, hy - r * 1.32, r * 0.07, r * 0.28)
                ctx.set_source_rgba(*rgb('#ffc9d2'))
                ctx.fill()
        elif kind == 'star':
            sx, sy = hx + r * 0.62, hy - r * 0.72
            ctx.move_to(sx, sy - 10)
            for i in range(1, 10):
                a = -math.pi / 2 + i * math.pi / 5
                rr = 10 if i % 2 == 0 else 4.2
                ctx.line_to(sx + math.cos(a) * rr, sy + math.sin(a) * rr)
            ctx.close_path()
            ctx.set_source_rgba(*acc)
            ctx.fill_preserve()
            ctx.set_source_rgba(*outline_of(acc))
            ctx.set_line_width(1.4)
            ctx.stroke()

    # ---- face -----------------------------------------------------------
    def face(self, ctx, hx, hy, r, pose):
        skin = self.skin

        def head(c):
            c.move_to(hx - r * 0.95, hy - r * 0.2)
            c.curve_to(hx - r * 0.98, hy + r * 0.55, hx - r * 0.5, hy + r * 0.92, hx, hy + r * 0.92)
            c.curve_to(hx + r * 0.5, hy + r * 0.92, hx + r * 0.98, hy + r * 0.55, hx + r * 0.95, hy - r * 0.2)
            c.curve_to(hx + r * 0.9, hy - r * 1.0, hx - r * 0.9, hy - r * 1.0, hx - r * 0.95, hy - r * 0.2)
            c.close_path()
        fill_shaded(ctx, head, skin, offset=(-3, -3), ink=mix(INK, skin, 0.15))
        # shadow under the fringe
        ctx.save()
        head(ctx)
        ctx.clip()
        ellipse(ctx, hx, hy - r * 0.28, r * 0.98, r * 0.34)
        ctx.set_source_rgba(*shade(skin, 0.18)[:3], 0.8)
        ctx.fill()
        ctx.restore()

        lx, ly = pose['look']
        ey = hy + r * 0.18
        for s in (-1, 1):
            self.eye_at(ctx, hx + s * r * 0.4, ey, r, pose, s, lx, ly)
        self.brows(ctx, hx, ey - r * 0.32, r, pose['brows'])
        if self.p['accessory'] == 'glasses':
            ctx.set_source_rgba(*rgb('#5a4a58'))
            ctx.set_line_width(2)
            for s in (-1, 1):
                rounded(ctx, hx + s * r * 0.4 - r * 0.27, ey - r * 0.22, r * 0.54, r * 0.42, 7)
                ctx.stroke()
            ctx.move_to(hx - r * 0.13, ey - r * 0.05)
            ctx.line_to(hx + r * 0.13, ey - r * 0.05)
            ctx.stroke()
        if pose['blush'] > 0:
            for s in (-1, 1):
                g = cairo.RadialGradient(hx + s * r * 0.58, ey + r * 0.3, 1, hx + s * r * 0.58, ey + r * 0.3, r * 0.22)
                g.add_color_stop_rgba(0, 1, 0.55, 0.6, 0.65 * pose['blush'])
                g.add_color_stop_rgba(1, 1, 0.55, 0.6, 0)
                ctx.set_source(g)
                ellipse(ctx, hx + s * r * 0.58, ey + r * 0.3, r * 0.24, r * 0.16)
                ctx.fill()
                if pose['blush'] > 0.7:
                    ctx.set_source_rgba(0.9, 0.4, 0.45, 0.8)
                    ctx.set_line_width(1.3)
                    for k in range(3):
                        bx = hx + s * r * 0.58 + (k - 1) * 5
                        ctx.move_to(bx + 2, ey + r * 0.25)
                        ctx.line_to(bx - 1, ey + r * 0.35)
                        ctx.stroke()
        self.mouth(ctx, hx, hy + r * 0.58, r, pose)
        if self.p['accessory'] == 'earrings':
            for s in (-1, 1):
                ellipse(ctx, hx + s * r * 0.9, hy + r * 0.45, 3, 3)
                ctx.set_source_rgba(*self.accent)
                ctx.fill()

    def eye_at(self, ctx, x, y, r, pose, side, lx, ly):
        kind = pose['eyes']
        ew, eh = r * 0.19, r * 0.25
        openness = pose['open']
        if kind == 'closed' or openness <= 0.12:
            ctx.set_source_rgba(*INK)
            ctx.set_line_width(2.6)
            ctx.move_to(x - ew, y + eh * 0.15)
            ctx.curve_to(x - ew * 0.4, y + eh * 0.5, x + ew * 0.4, y + eh * 0.5, x + ew, y + eh * 0.15)
            ctx.stroke()
            return
        if kind == 'happy':
            ctx.set_source_rgba(*INK)
            ctx.set_line_width(2.8)
            ctx.move_to(x - ew, y + eh * 0.3)
            ctx.curve_to(x - ew * 0.5, y - eh * 0.45, x + ew * 0.5, y - eh * 0.45, x + ew, y + eh * 0.3)
            ctx.stroke()
            return
        if kind == 'sleepy':
            openness = min(openness, 0.45)
        if kind == 'wide':
            eh *= 1.12
        top = y - eh * openness
        ctx.save()
        ellipse(ctx, x, y + eh * (1 - openness) * 0.3, ew, eh * (0.35 + 0.65 * openness))
        ctx.clip_preserve()
        ctx.set_source_rgba(1, 1, 1, 1)
        ctx.fill()
        # iris with a light lower half, pupil, two highlights
        ix, iy = x + lx * ew * 0.3, y + ly * eh * 0.2 + eh * 0.08
        g = cairo.LinearGradient(ix, iy - eh, ix, iy + eh)
        g.add_color_stop_rgba(0, *shade(self.eye, 0.45)[:3], 1)
        g.add_color_stop_rgba(1, *light(self.eye, 0.35)[:3], 1)
        ellipse(ctx, ix, iy, ew * 0.82, eh * 0.9)
        ctx.set_source(g)
        ctx.fill()
        ellipse(ctx, ix, iy + eh * 0.05, ew * 0.38, eh * 0.45)
        ctx.set_source_rgba(*shade(self.eye, 0.7)[:3], 1)
        ctx.fill()
        ellipse(ctx, ix - ew * 0.32, iy - eh * 0.38, ew * 0.28, eh * 0.22)
        ctx.set_source_rgba(1, 1, 1, 0.95)
        ctx.fill()
        ellipse(ctx, ix + ew * 0.35, iy + eh * 0.35, ew * 0.13, eh * 0.1)
        ctx.fill()
        ctx.restore()
        # the upper lash line, heavier at the outer corner
        ctx.set_source_rgba(*INK)
        ctx.set_line_width(3.2)
        ctx.move_to(x - ew * 1.08, top + eh * 0.25)
        ctx.curve_to(x - ew * 0.5, top - eh * 0.12, x + ew * 0.5, top - eh * 0.12, x + ew * 1.08, top + eh * 0.25)
        ctx.stroke()
        ctx.move_to(x + side * ew * 1.05, top + eh * 0.22)
        ctx.line_to(x + side * ew * 1.3, top + eh * 0.02)
        ctx.set_line_width(2.2)
        ctx.stroke()

    def brows(self, ctx, hx, y, r, kind):
        ctx.set_source_rgba(*self.hair_ink)
        ctx.set_line_width(2.2)
        for s in (-1, 1):
            x = hx + s * r * 0.4
            if kind == 'angry':
                ctx.move_to(x - s * r * 0.16, y - 4)
                ctx.line_to(x + s * r * 0.14, y + 3 - 4 * 0)
                ctx.move_to(x + s * r * 0.16, y - 6)
                ctx.line_to(x - s * r * 0.14, y + 2)
            elif kind == 'sad':
                ctx.move_to(x - s * r * 0.15, y - 6)
                ctx.line_to(x + s * r * 0.15, y)
            elif kind == 'raised':
                ctx.move_to(x - r * 0.15, y - 4)
                ctx.curve_to(x - r * 0.05, y - 10, x + r * 0.05, y - 10, x + r * 0.15, y - 4)
            else:
                ctx.move_to(x - r * 0.14, y - 1)
                ctx.curve_to(x - r * 0.05, y - 5, x + r * 0.05, y - 5, x + r * 0.14, y - 1)
            ctx.stroke()

    def mouth(self, ctx, x, y, r, pose):
        kind = pose['mouth']
        talk = pose['talk']
        ctx.set_line_cap(cairo.LINE_CAP_ROUND)
        if talk > 0.05 or kind in ('open', 'o'):
            h = r * (0.06 + 0.12 * max(talk, 0.6 if kind == 'open' else 0.4))
            w = r * (0.09 if kind == 'o' else 0.13)
            path = lambda c: ellipse(c, x, y + h * 0.3, w, h)
            path(ctx)
            ctx.set_source_rgba(*rgb('#b4485a'))
            ctx.fill_preserve()
            ctx.set_source_rgba(*INK)
            ctx.set_line_width(1.8)
            ctx.stroke()
            ellipse(ctx, x, y + h * 0.8, w * 0.55, h * 0.35)
            ctx.set_source_rgba(*rgb('#ff8c9a'))
            ctx.fill()
            return
        ctx.set_source_rgba(*INK)
        ctx.set_line_width(2.1)
        w = r * 0.11
        if kind == 'smile':
            ctx.move_to(x - w, y - 1)
            ctx.curve_to(x - w * 0.4, y + 5, x + w * 0.4, y + 5, x + w, y - 1)
        elif kind == 'grin':
            ctx.move_to(x - w * 1.2, y - 2)
            ctx.curve_to(x - w * 0.5, y + 9, x + w * 0.5, y + 9, x + w * 1.2, y - 2)
            ctx.close_path()
            ctx.set_source_rgba(*rgb('#b4485a'))
            ctx.fill_preserve()
            ctx.set_source_rgba(*INK)
        elif kind == 'frown':
            ctx.move_to(x - w, y + 4)
            ctx.curve_to(x - w * 0.4, y - 2, x + w * 0.4, y - 2, x + w, y + 4)
        elif kind == 'pout':
            ctx.move_to(x - w * 0.7, y + 2)
            ctx.line_to(x - w * 0.2, y)
            ctx.line_to(x + w * 0.2, y + 2)
            ctx.line_to(x + w * 0.7, y)
        elif kind == 'cat':
            ctx.move_to(x - w, y)
            ctx.curve_to(x - w * 0.6, y + 4, x - w * 0.1, y + 4, x, y)
            ctx.curve_to(x + w * 0.1, y + 4, x + w * 0.6, y + 4, x + w, y)
        else:
            ctx.move_to(x - w * 0.6, y + 1)
            ctx.line_to(x + w * 0.6, y + 1)
        ctx.stroke()

    # ---- body -----------------------------------------------------------
    def arm(self, ctx, sx, sy, hx, hy, sleeve):
        capsule(ctx, sx, sy, hx, hy, 7.5)
        ctx.set_source_rgba(*sleeve)
        ctx.fill_preserve()
        ctx.set_source_rgba(*outline_of(sleeve))
        ctx.set_line_width(LINE)
        ctx.stroke()
        path = lambda c: ellipse(c, hx, hy, 7.5, 7.5)
        fill_shaded(ctx, path, self.skin, offset=(-2, -2), ink=mix(INK, self.skin, 0.15))

    def standing_body(self, ctx, cx):
        top, bottom = self.top, self.bottom
        # legs and shoes
        for s in (-1, 1):
            path = lambda c, s=s: rounded(c, cx + s * 13 - 9, 300, 18, 70, 8)
            fill_shaded(ctx, path, self.legs, offset=(-3, 0))
            path = lambda c, s=s: ellipse(c, cx + s * 15, GROUND - 8, 13, 8)
            fill_shaded(ctx, path, self.shoes)

        def skirt(c):
            c.move_to(cx - 30, 250)
            c.line_to(cx + 30, 250)
            c.curve_to(cx + 40, 275, cx + 48, 295, cx + 50, 312)
            c.curve_to(cx + 20, 320, cx - 20, 320, cx - 50, 312)
            c.curve_to(cx - 48, 295, cx - 40, 275, cx - 30, 250)
            c.close_path()
        fill_shaded(ctx, skirt, bottom)

        def torso(c):
            c.move_to(cx - 26, 206)
            c.curve_to(cx - 34, 215, cx - 34, 245, cx - 30, 256)
            c.line_to(cx + 30, 256)
            c.curve_to(cx + 34, 245, cx + 34, 215, cx + 26, 206)
            c.close_path()
        fill_shaded(ctx, torso, top)
        # collar
        ctx.move_to(cx - 12, 207)
        ctx.line_to(cx, 218)
        ctx.line_to(cx + 12, 207)
        ctx.set_source_rgba(*outline_of(top))
        ctx.set_line_width(1.8)
        ctx.stroke()

    def sitting_body(self, ctx, cx):
        top, bottom = self.top, self.bottom
        base = GROUND - 22

        # folded legs: a lap with the knees forward and the feet tucked in
        def lap(c):
            c.move_to(cx - 64, base)
            c.curve_to(cx - 70, base - 32, cx - 40, base - 44, cx, base - 44)
            c.curve_to(cx + 40, base - 44, cx + 70, base - 32, cx + 64, base)
            c.curve_to(cx + 30, base + 12, cx - 30, base + 12, cx - 64, base)
            c.close_path()
        fill_shaded(ctx, lap, self.legs, offset=(-4, -3))
        for s in (-1, 1):
            path = lambda c, s=s: ellipse(c, cx + s * 58, base + 2, 13, 8)
            fill_shaded(ctx, path, self.shoes)

        def skirt(c):
            c.move_to(cx - 32, base - 78)
            c.line_to(cx + 32, base - 78)
            c.curve_to(cx + 46, base - 55, cx + 60, base - 38, cx + 58, base - 22)
            c.curve_to(cx + 20, base - 12, cx - 20, base - 12, cx - 58, base - 22)
            c.curve_to(cx - 60, base - 38, cx - 46, base - 55, cx - 32, base - 78)
            c.close_path()
        fill_shaded(ctx, skirt, bottom)

        def torso(c):
            c.move_to(cx - 26, base - 128)
            c.curve_to(cx - 34, base - 118, cx - 34, base - 88, cx - 31, base - 72)
            c.line_to(cx + 31, base - 72)
            c.curve_to(cx + 34, base - 88, cx + 34, base - 118, cx + 26, base - 128)
            c.close_path()
        fill_shaded(ctx, torso, top)
        ctx.move_to(cx - 12, base - 127)
        ctx.line_to(cx, base - 116)
        ctx.line_to(cx + 12, base - 127)
        ctx.set_source_rgba(*outline_of(top))
        ctx.set_line_width(1.8)
        ctx.stroke()

    # ---- props ----------------------------------------------------------
    def book(self, ctx, x, y, page, colour, sketch=False, pencil=0.0):
        cover = colour
        # open book seen from the front, tilted towards her
        def covers(c):
            c.move_to(x - 40, y - 4)
            c.line_to(x, y + 4)
            c.line_to(x + 40, y - 4)
            c.line_to(x + 40, y + 26)
            c.line_to(x, y + 34)
            c.line_to(x - 40, y + 26)
            c.close_path()
        if sketch:
            path = lambda c: rounded(c, x - 36, y - 4, 72, 40, 3)
            fill_shaded(ctx, path, rgb('#fffdf6'), ink=outline_of(cover))
            ctx.set_source_rgba(*cover)
            ctx.rectangle(x - 36, y - 4, 72, 6)
            ctx.fill()
            # the drawing grows with the pencil
            ctx.set_source_rgba(*rgb('#8a7fa0', 0.8))
            ctx.set_line_width(1.5)
            ctx.move_to(x - 26, y + 26)
            n = 1 + int(pencil * 6)
            for i in range(n):
                ctx.line_to(x - 26 + i * 9, y + 16 + (6 if i % 2 else -4))
            ctx.stroke()
            return
        fill_shaded(ctx, covers, cover)
        for s in (-1, 1):
            ctx.move_to(x + s * 36, y - 1)
            ctx.line_to(x, y + 6)
            ctx.line_to(x, y + 30)
            ctx.line_to(x + s * 36, y + 23)
            ctx.close_path()
            ctx.set_source_rgba(*rgb('#fffaf0'))
            ctx.fill_preserve()
            ctx.set_source_rgba(*outline_of(cover))
            ctx.set_line_width(1.2)
            ctx.stroke()
            ctx.set_source_rgba(0.6, 0.55, 0.55, 0.6)
            ctx.set_line_width(1)
            for k in range(3):
                ctx.move_to(x + s * 8, y + 12 + k * 6)
                ctx.line_to(x + s * 30, y + 8 + k * 6)
                ctx.stroke()
        if 0 < page < 1:
            # the turning page, its edge sweeping across
            px = x + 36 - 72 * page
            ctx.move_to(x, y + 6)
            ctx.curve_to(x + (px - x) * 0.5, y - 10, px, y - 6, px, y - 2)
            ctx.line_to(px, y + 22)
            ctx.curve_to(px, y + 18, x + (px - x) * 0.5, y + 14, x, y + 30)
            ctx.close_path()
            ctx.set_source_rgba(*rgb('#ffffff'))
            ctx.fill_preserve()
            ctx.set_source_rgba(*outline_of(cover))
            ctx.set_line_width(1.2)
            ctx.stroke()

    def phone(self, ctx, x, y, tilt=0.0):
        ctx.save()
        ctx.translate(x, y)
        ctx.rotate(tilt)
        path = lambda c: rounded(c, -11, -18, 22, 36, 4)
        fill_shaded(ctx, path, rgb('#5a6178'), offset=(-2, -2))
        rounded(ctx, -8, -14, 16, 27, 2)
        g = cairo.LinearGradient(0, -14, 0, 13)
        g.add_color_stop_rgba(0, 0.72, 0.88, 1, 1)
        g.add_color_stop_rgba(1, 0.9, 0.8, 1, 1)
        ctx.set_source(g)
        ctx.fill()
        ctx.restore()

    def draw(self, ctx, pose):
        q = dict(DEFAULT_POSE)
        q.update(pose)
        ctx.save()
        cx = W / 2 + q['x']
        ctx.translate(0, q['y'])
        if q['scale'] != 1.0:
            ctx.translate(cx, GROUND)
            ctx.scale(q['scale'], q['scale'])
            ctx.translate(-cx, -GROUND)
        if q['posture'] == 'lie':
            self.draw_lying(ctx, cx, q)
            ctx.restore()
            return
        ctx.translate(cx, GROUND)
        ctx.rotate(math.radians(q['lean']))
        ctx.translate(-cx, -GROUND)
        sitting = q['posture'] == 'sit'
        hr = 64
        neck_y = (GROUND - 150) if sitting else 206
        hx, hy = cx, neck_y - hr * 0.82 + q['head_dy']

        ctx.save()
        ctx.translate(hx, neck_y)
        ctx.rotate(math.radians(q['head_tilt']))
        ctx.translate(-hx, -neck_y)
        self.back_hair(ctx, hx, hy, hr)
        ctx.restore()

        if sitting:
            self.sitting_body(ctx, cx)
        else:
            self.standing_body(ctx, cx)
        self.draw_arms(ctx, cx, neck_y, q, behind=True)

        ctx.save()
        ctx.translate(hx, neck_y)
        ctx.rotate(math.radians(q['head_tilt']))
        ctx.translate(-hx, -neck_y)
        self.face(ctx, hx, hy, hr, q)
        self.front_hair(ctx, hx, hy, hr)
        ctx.restore()
        self.draw_arms(ctx, cx, neck_y, q, behind=False, head=(hx, hy, hr))
        ctx.restore()

    def draw_arms(self, ctx, cx, neck_y, q, behind, head=None):
        arms = q['arms']
        sy = neck_y + 10
        sleeve = self.top
        dx, dy = q['hand_dx'], q['hand_dy']
        if behind:
            if arms == 'down':
                for s in (-1, 1):
                    self.arm(ctx, cx + s * 28, sy, cx + s * 40, sy + 46, sleeve)
            return
        if arms in ('hold', 'book', 'sketch', 'phone', 'lap', 'type', 'cup'):
            hy = sy + 58 + dy
            prop = q['prop']
            if prop in ('book', 'sketch'):
                self.book(ctx, cx + dx, hy - 14, q['page'], self.accent if prop == 'book' else rgb('#8fa3c8'),
                          sketch=prop == 'sketch', pencil=q['pencil'])
            if prop == 'phone':
                self.phone(ctx, cx + dx + 6, hy - 18, -0.12)
            if prop == 'cup':
                path = lambda c: rounded(c, cx + dx - 13, hy - 30, 26, 30, 6)
                fill_shaded(ctx, path, rgb('#f6d37a'))
                ctx.set_source_rgba(1, 1, 1, 0.7)
                ctx.set_line_width(1.6)
                for k in (-5, 3):
                    ctx.move_to(cx + dx + k, hy - 36)
                    ctx.curve_to(cx + dx + k - 4, hy - 42, cx + dx + k + 4, hy - 46, cx + dx + k, hy - 52)
                    ctx.stroke()
            for s in (-1, 1):
                tx = cx + dx + s * (30 if prop in ('book', 'sketch') else 14)
                if prop == 'sketch' and s == 1:
                    tx += -10 + 14 * math.sin(q['pencil'] * math.pi * 2)
                if arms == 'type':
                    ty = hy + (3 * math.sin(q['pencil'] * math.pi * 4 + s))
                else:
                    ty = hy
                self.arm(ctx, cx + s * 28, sy, tx, ty, sleeve)
            if prop == 'sketch':
                px = cx + dx + 20 + 14 * math.sin(q['pencil'] * math.pi * 2)
                ctx.set_source_rgba(*rgb('#f2b84b'))
                ctx.set_line_width(4)
                ctx.move_to(px, hy - 2)
                ctx.line_to(px + 10, hy - 22)
                ctx.stroke()
        elif arms == 'wave':
            self.arm(ctx, cx - 28, sy, cx - 40, sy + 46, sleeve)
            a = math.sin(q['pencil'] * math.pi * 2) * 10
            self.arm(ctx, cx + 28, sy, cx + 52 + a * 0.3, sy - 30 + dy, sleeve)
        elif arms == 'chin':
            self.arm(ctx, cx - 28, sy, cx - 10, sy + 40, sleeve)
            hx, hy, hr = head
            self.arm(ctx, cx + 28, sy, hx + hr * 0.45, hy + hr * 0.92, sleeve)
        elif arms == 'cheeks':
            hx, hy, hr = head
            for s in (-1, 1):
                self.arm(ctx, cx + s * 28, sy, hx + s * hr * 0.72, hy + hr * 0.55, sleeve)
        elif arms == 'fists':
            for s in (-1, 1):
                self.arm(ctx, cx + s * 28, sy, cx + s * 22, sy + 34 + dy, sleeve)
        elif arms == 'stretch':
            for s in (-1, 1):
                self.arm(ctx, cx + s * 28, sy, cx + s * 46, sy - 60 + dy, sleeve)

    def draw_lying(self, ctx, cx, q):
        # on her back across the rug or the bed, head on a cushion to the left
        path = lambda c: rounded(c, cx - 82, GROUND - 56, 74, 34, 14)
        fill_shaded(ctx, path, light(self.accent, 0.55))
        ctx.save()
        ctx.translate(cx + 4, GROUND - 44)
        ctx.rotate(-math.pi / 2 + math.radians(4 + q['lean']))
        ctx.scale(0.58, 0.58)
        ctx.translate(-W / 2, -211)
        q2 = dict(q)
        q2.update(posture='stand', lean=0, x=0, y=0, scale=1.0)
        self.draw(ctx, q2)
        ctx.restore()
