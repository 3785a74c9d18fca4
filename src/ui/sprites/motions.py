# What she does in every clip: for frame i of n, the pose of her figure and
# the scene around it. Rug clips stand on her rug; home clips sit at one of
# the six places of her flat.
import hashlib
import json
import math


def ease(t):
    t = min(max(t, 0.0), 1.0)
    return t * t * (3 - 2 * t)


def blink_at(i, start):
    """Eye openness for a blink whose closed frame is start + 1."""
    return {start: 0.5, start + 1: 0.0, start + 2: 0.5}.get(i, 1.0)


def wave(i, n, cycles=1.0):
    return math.sin(2 * math.pi * cycles * i / max(n, 1))


# ---- the rug -------------------------------------------------------------

def prop_of(name):
    if 'book' in name:
        return 'book'
    if 'sketch' in name:
        return 'sketch'
    return None


def held(prop, **extra):
    pose = dict(posture='sit', arms='hold', prop=prop, look=(0.0, 0.9))
    pose.update(extra)
    return pose


def rug_base(name):
    """The resting pose a rug clip starts from: place, posture, prop."""
    prop = prop_of(name)
    if name.endswith('_lie') or name == 'idle_lie':
        return dict(posture='lie', x=-6.0, y=-8.0, eyes='open', open=0.8, mouth='smile')
    if name.endswith('_sitleft') or name == 'idle_sit_left':
        return dict(posture='sit', x=-34.0, arms='down', look=(-0.2, 0.2))
    if prop:
        return held(prop)
    if name.endswith('_sit') or name in ('idle_daze', 'sit_down', 'transition_stand_prep', 'stand_up_prep',
                                          'walkto_rug_rug_left', 'walkto_rug_left_rug'):
        return dict(posture='sit', arms='down')
    return dict(posture='stand', arms='down')


def rug_pose(name, i, n):
    pose = rug_base(name)
    prop = prop_of(name)
    t = i / max(n - 1, 1)
    if name.startswith('idle_blink'):
        pose['open'] = [1, 0.55, 0.1, 0, 0.1, 0.55, 1][min(i, 6)]
    elif name.startswith('idle_smile'):
        k = math.sin(math.pi * t)
        pose.update(mouth='grin' if k > 0.5 else 'smile', blush=0.35 + 0.5 * k)
        if k > 0.35:
            pose['eyes'] = 'happy'
    elif name == 'idle_page_book':
        pose['page'] = ease(t)
    elif name.startswith('idle_shift'):
        pose['lean'] = 3.0 * math.sin(math.pi * t)
        pose['x'] = pose.get('x', 0.0) + 4 * math.sin(math.pi * t)
    elif name in ('idle_book', 'idle_book_b', 'idle_book_c', 'idle_sketch', 'idle_sketch_b', 'idle_sketch_c'):
        lead = {'idle_book': 6, 'idle_book_b': 6, 'idle_book_c': 8, 'idle_sketch': 10, 'idle_sketch_b': 4,
                'idle_sketch_c': 7}[name]
        # the lead-in lifts the prop from her lap; then she reads or draws
        pose['hand_dy'] = 22 * (1 - ease(i / lead)) if i < lead else 0.0
        pose['head_tilt'] = {'_b': 4.0, '_c': -3.0}.get(name[-2:], 0.0) + 1.2 * wave(i, n)
        pose['look'] = (0.25 * wave(i, n), 0.9)
        if prop == 'sketch':
            pose['pencil'] = i / 6.0
            pose['eyes'] = 'open'
        else:
            pose['page'] = 0.0
        if i == n - 4:
            pose['open'] = 0.1
    elif name == 'idle_daze':
        pose['look'] = (0.5 * wave(i, n), -0.4)
        pose['head_tilt'] = 3 * wave(i, n)
        pose['open'] = blink_at(i, n - 4)
    elif name == 'idle_sit_left':
        pose['look'] = (-0.4 + 0.3 * wave(i, n), 0.1)
        pose['head_tilt'] = -3 + 2 * wave(i, n)
        pose['open'] = blink_at(i, n - 5)
    elif name == 'idle_lie':
        pose['open'] = min(0.65 if i < n // 2 else 0.55, blink_at(i, n - 4))
    elif name == 'idle_stand':
        pass
    elif name.startswith('reaction_nod') or name == 'reaction_look_lie':
        k = max(0.0, math.sin(2 * math.pi * 2 * t)) if name.startswith('reaction_nod') else ease(t * 2)
        pose.update(head_dy=5 * k, eyes='happy' if k > 0.5 else 'open', mouth='smile', look=(0, 0))
        if name == 'reaction_look_lie':
            pose.update(open=1.0, head_dy=0, eyes='open', lean=-8 * math.sin(math.pi * t))
    elif name.startswith('reaction_shy'):
        k = math.sin(math.pi * t)
        pose.update(blush=0.4 + 0.6 * k, look=(0.8 * k, 0.4), head_tilt=6 * k, mouth='cat')
        if not prop and pose['posture'] != 'lie':
            pose['arms'] = 'cheeks' if k > 0.3 else pose['arms']
    elif name.startswith('reaction_talk'):
        pose.update(talk=abs(math.sin(math.pi * i / 2.5)) if 2 <= i < n - 2 else 0.0, look=(0, 0),
                    mouth='smile', head_tilt=2 * wave(i, n))
    elif name.startswith('reaction_poke'):
        k = 1 - ease(t * 1.6)
        pose.update(eyes='wide', mouth='o', brows='raised', y=-8 * k, blush=0.6, look=(0, 0))
        if t > 0.6:
            pose.update(eyes='happy', mouth='grin')
    elif name == 'nudge':
        pose.update(lean=4 * math.sin(2 * math.pi * 1.5 * t) * (1 - t), eyes='wide' if t < 0.3 else 'happy',
                    mouth='o' if t < 0.3 else 'grin', blush=0.6)
    elif name in ('transition_lookup', 'transition_lookdown'):
        up = name == 'transition_lookup'
        k = ease(t)
        ly = (0.6 - 1.0 * k) if up else (-0.4 + 1.0 * k)
        pose.update(look=(0, ly), head_dy=(-3 * k if up else 3 * k))
    elif name.split('_')[0] in ('happy', 'sad', 'angry', 'sleepy', 'thinking'):
        mood = name.split('_')[0]
        k = ease(min(t * 3, 1.0))
        if mood == 'happy':
            pose.update(eyes='happy', mouth='grin', blush=0.7, y=-6 * max(0.0, math.sin(2 * math.pi * 2 * t)))
            if pose['posture'] == 'stand':
                pose['arms'] = 'wave'
                pose['pencil'] = 2 * t
        elif mood == 'sad':
            pose.update(brows='sad', mouth='frown', look=(0, 0.9), head_dy=4 * k, head_tilt=-4 * k, blush=0.1)
        elif mood == 'angry':
            pose.update(brows='angry', mouth='pout', blush=0.8, look=(0.5, 0), head_tilt=-5 * k)
            if not prop:
                pose['arms'] = 'fists'
                pose['hand_dy'] = 3 * wave(i, n, 3)
        elif mood == 'sleepy':
            pose.update(eyes='sleepy', open=0.6 - 0.4 * k, mouth='o' if n // 2 < i < n - 2 else 'flat',
                        head_dy=3 * max(0.0, math.sin(2 * math.pi * t)), head_tilt=5 * k)
        elif mood == 'thinking':
            pose.update(look=(0.6, -0.8), brows='raised', mouth='flat', head_tilt=5 * k)
            if not prop:
                pose['arms'] = 'chin'
    elif name in ('sit_down', 'stand_up', 'stand_up_prep'):
        down = name == 'sit_down'
        k = ease(t) if down else 1 - ease(t)
        if k < 0.5:
            pose = dict(posture='stand', arms='down', y=40 * k)
        else:
            pose = dict(posture='sit', arms='down', y=-20 * (1 - k))
    elif name == 'transition_stand_prep':
        pose.update(lean=-4 * ease(t), look=(0, -0.3))
    elif name.startswith('putdown_'):
        k = ease(t)
        pose = held(prop, hand_dy=28 * k) if t < 0.75 else dict(posture='sit', arms='down')
    elif name in ('walkto_rug_rug_left', 'walkto_rug_left_rug'):
        k = ease(t) if name == 'walkto_rug_rug_left' else 1 - ease(t)
        pose = dict(posture='sit', arms='down', x=-34 * k, y=-6 * math.sin(math.pi * t), lean=-3 * math.sin(math.pi * t))
    elif name in ('walkto_rug_left_rug_lie', 'walkto_rug_lie_rug_left'):
        k = ease(t) if name == 'walkto_rug_left_rug_lie' else 1 - ease(t)
        pose = dict(posture='sit', x=-34.0 + 28 * k * 2, arms='down', lean=-6 * k * 2) if k < 0.5 else \
            dict(posture='lie', x=-6.0, y=-8.0, open=0.8, lean=-10 * (1 - k))
    return pose


# ---- the home scene -------------------------------------------------------
# Home clips run at 24 frames a second, but her drawings change on fours
# where she moves slowly, on threes where she reaches and on twos where she
# types: a drawing held for several frames is one picture in the pack (the
# manifest tells the page).
SLOW = 4
REACH = 3
TYPE = 2


def on_steps(i, every):
    return i - i % every


def lift_of(name, i, n):
    """How far her phone is up (0 to 1) in frame i of a pick-up or put-down:
    a still moment, the reach, a still moment with a blink."""
    start, end = round(n * 0.2), round(n * 0.72)
    k = ease((on_steps(i, REACH) - start) / (end - start)) if start <= i < end else float(i >= end)
    down = name.endswith('_putdown') or name == 'bed_sleep_back'
    return 1 - k if down else k


def typing_phase(i, n, loop_from):
    """Where her thumbs are in their cycle, 0 to 1: the reply's loop stretch
    holds whole cycles, and the lead-in types on the same cycle into it."""
    if loop_from >= n - 1:
        return (on_steps(i, SLOW) / n * 6) % 1.0
    span = n - loop_from
    return on_steps((i - loop_from) % span, TYPE) / span


def home_pose(name, i, n, loop_from=None):
    """(place, pose, extras) of frame i of a home clip; `loop_from` is the
    reply's loop start."""
    group = name.split('_')[0]
    if name.startswith('idle_study') or name.startswith('desk_read'):
        group = 'desk'
    # During her phone chain what she was doing stands still.
    chain = '_phone' in name or name in ('bed_wake', 'bed_phone', 'bed_sleep_back')
    # Her motions repeat every `period` frames, drawn on fours: each cycle is
    # the same few pictures again.
    phase = lambda period: 0.0 if chain else on_steps(i % period, SLOW) / period
    wave_of = lambda period: math.sin(2 * math.pi * phase(period))
    u = 0.0 if chain else on_steps(i, SLOW) / max(n, 1)
    extras = {}
    blink = blink_at(i, n - 8)
    if name in ('bed_sleep', 'bed_sleep_back', 'desk_nap'):
        blink = 1.0
    if group == 'desk':
        pose = dict(posture='sit', arms='type', look=(0, 0.8), open=blink, pencil=phase(24))
        extras['desk'] = 'laptop'
        if name.startswith('idle_study') or name.startswith('desk_read'):
            turn = (on_steps(i, SLOW) - 80) / 24
            pose.update(arms='hold', prop='book', page=ease(turn) if 0 <= turn < 1 else 0.0, hand_dy=8, pencil=0.0)
            extras['desk'] = 'none'
        elif name.startswith('desk_draw'):
            pose.update(arms='hold', prop='sketch', hand_dy=10, pencil=2 * u)
            extras['desk'] = 'none'
        elif name.startswith('desk_nap'):
            pose.update(eyes='closed', head_dy=20, head_tilt=-12, arms='type', mouth='cat', blush=0.5,
                        pencil=0.0)
            extras['desk'] = 'none'
    elif group == 'sofa':
        pose = dict(posture='sit', arms='down', look=(0, -0.2), open=blink)
        extras['sofa'] = True
        if name == 'sofa_tv' or name == 'sofa_idle':
            pose.update(arms='hold', prop=None, look=(round(0.2 * wave_of(62), 3), -0.3))
            extras['cushion'] = True
            if name == 'sofa_tv':
                pose['mouth'] = 'grin' if phase(62) > 0.7 else 'smile'
                extras['tv_glow'] = round(0.5 + 0.3 * math.sin(4 * math.pi * phase(62)), 3)
        elif name == 'sofa_relax':
            sip = i < 36
            pose.update(arms='cup', prop='cup', hand_dy=-22 if sip else 0, eyes='happy' if sip else 'open',
                        look=(0, 0.3))
        elif name == 'sofa_game':
            pose.update(arms='phone', prop='phone', look=(0, 0.9), mouth='pout' if phase(32) < 0.5 else 'smile',
                        hand_dx=round(2 * math.sin(4 * math.pi * phase(32)), 3))
            extras['headphones'] = True
    elif group == 'kitchen':
        pose = dict(posture='stand', arms='down', look=(0, 0.9), open=blink, mouth='smile')
        # one stir, and one rise of the steam, per period
        extras['kitchen'] = round(16 * phase(31), 3)
        extras['stir'] = round(2 * math.pi * phase(31), 4)
    elif group == 'dining':
        bite = phase(40)
        pose = dict(posture='sit', arms='down', look=(0, 0.6), open=blink,
                    mouth='talk' if 0.3 < bite < 0.5 else 'smile', talk=0.6 if 0.3 < bite < 0.5 else 0.0)
        extras['dining'] = round(bite, 4)
    elif group == 'tidy':
        pose = dict(posture='stand', arms='down', look=(round(-0.6 + 1.2 * (0.5 + 0.5 * wave_of(62)), 3), 0.7),
                    open=blink, x=round(-4 + 8 * wave_of(62), 3), lean=round(2 * wave_of(62), 3))
    else:
        pose = dict(posture='lie', eyes='closed', mouth='cat', blush=0.45, x=-6.0, y=-24.0)
        extras['bed'] = True
    # The phone chain: the phone comes up, she reads and types, it goes down again.
    if chain:
        reply = name.endswith('_reply') or name == 'bed_phone'
        k = 1.0 if reply else lift_of(name, i, n)
        # A pick-up ends and a put-down starts with her looking at it; she blinks then.
        chain_blink = blink_at(i, round(n * 0.85) if name.endswith('_pickup') or name == 'bed_wake' else
                               round(n * 0.1))
        if reply:
            chain_blink = blink_at(i, round((loop_from if loop_from is not None and loop_from < n else n) * 0.3))
        if group == 'bed':
            pose.update(eyes='open' if k > 0.3 else 'closed', open=chain_blink if k > 0.3 else 0.7)
            extras['bed_phone'] = round(k, 4)
        else:
            pose.update(arms='phone', prop='phone' if k > 0.15 else None, hand_dy=round(40 * (1 - k) - 8 * k, 3),
                        look=(0, round(0.9 * k + pose['look'][1] * (1 - k), 3)), eyes='open', head_dy=0,
                        head_tilt=0, open=chain_blink)
            if reply:
                start = loop_from if loop_from is not None and loop_from < n else 0
                span = n - start if start else n
                # She reads first, then types: two cycles before the loop starts.
                if i >= start - 2 * span or start == 0:
                    phase = typing_phase(i, n, start if start else n)
                    pose['hand_dx'] = round(1.5 * math.sin(2 * math.pi * phase), 3)
                    pose['mouth'] = 'smile' if phase < 0.7 else 'cat'
                else:
                    pose['hand_dx'] = 0.0
                    pose['mouth'] = 'smile'
                if start:
                    # The lead-in brings the phone up to where she types.
                    up = (on_steps(i, SLOW) - 0.3 * start) / (0.3 * start)
                    pose['hand_dy'] = round(-8 - 6 * ease(up), 3)
            for key in ('pencil', 'page'):
                pose.pop(key, None)
            extras['desk'] = extras.get('desk') if group != 'desk' else 'none'
    return group, pose, extras


def pose_key(*parts):
    """What a frame draws, as text: frames with the same key are one picture."""
    return hashlib.sha1(json.dumps(parts, sort_keys=True, default=str).encode()).hexdigest()


def home_frame_sources(name, n, loop_from=None):
    """For each frame of a home clip, the first frame that draws the same."""
    first = {}
    sources = []
    for i in range(n):
        key = pose_key(*home_pose(name, i, n, loop_from))
        sources.append(first.setdefault(key, i))
    return sources
