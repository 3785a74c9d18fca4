#!/usr/bin/python3
# Writes the eleven sprite manifests the companion page carries (one folder
# per pack under src/ui/pages/manifests). Run by hand after changing a clip
# list or a frame count; the manifests are committed, and the frame
# generator draws exactly the frames they count.
#   /usr/bin/python3 src/ui/sprites/make_manifests.py
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the build leaves nothing in the source tree
sys.path.insert(0, HERE)
from cast import CAST, DEFAULT_PERSONA, DUAL_PERSONA  # noqa: E402
from motions import home_frame_sources  # noqa: E402

OUT = os.path.normpath(os.path.join(HERE, '..', 'pages', 'manifests'))

# ---- the rug layout ------------------------------------------------------
# (group, sitting, kind, names)
RUG_ROWS = [
    ('rug', False, 'loop', ['idle_stand']),
    ('rug', False, 'micro', ['idle_blink', 'idle_smile']),
    ('rug', False, 'transition', ['transition_lookup', 'transition_lookdown']),
    ('rug', False, 'reaction', ['reaction_nod', 'reaction_shy', 'nudge']),
    ('rug', False, 'mood', ['happy', 'sad', 'angry', 'sleepy', 'thinking']),
    ('rug', False, 'moveto', ['stand_up']),
    ('rug', True, 'loop', ['idle_daze', 'idle_book', 'idle_book_b', 'idle_book_c', 'idle_sketch', 'idle_sketch_b',
                           'idle_sketch_c']),
    ('rug', True, 'micro', ['idle_blink_sit', 'idle_smile_sit', 'idle_shift_sit', 'idle_blink_book', 'idle_smile_book',
                            'idle_page_book', 'idle_blink_sketch', 'idle_smile_sketch']),
    ('rug', True, 'reaction', ['reaction_nod_sit', 'reaction_shy_sit', 'reaction_talk_sit', 'reaction_poke_sit',
                               'reaction_nod_book', 'reaction_shy_book', 'reaction_talk_book', 'reaction_nod_sketch',
                               'reaction_shy_sketch', 'reaction_talk_sketch']),
    ('rug', True, 'mood', ['happy_sit', 'sad_sit', 'angry_sit', 'sleepy_sit', 'thinking_sit', 'happy_book', 'sad_book',
                           'angry_book', 'sleepy_book', 'thinking_book', 'happy_sketch', 'sad_sketch', 'angry_sketch',
                           'sleepy_sketch', 'thinking_sketch']),
    ('rug', True, 'moveto', ['sit_down', 'putdown_book', 'putdown_sketch', 'transition_stand_prep', 'stand_up_prep',
                             'walkto_rug_rug_left', 'walkto_rug_left_rug']),
    ('rug_left', True, 'loop', ['idle_sit_left']),
    ('rug_left', True, 'micro', ['idle_blink_sitleft', 'idle_smile_sitleft']),
    ('rug_left', True, 'reaction', ['reaction_nod_sitleft', 'reaction_shy_sitleft', 'reaction_talk_sitleft']),
    ('rug_lie', True, 'loop', ['idle_lie']),
    ('rug_lie', True, 'micro', ['idle_blink_lie', 'idle_shift_lie', 'idle_smile_lie']),
    ('rug_lie', True, 'reaction', ['reaction_look_lie', 'reaction_shy_lie', 'reaction_poke_lie', 'reaction_talk_lie']),
    ('rug_lie', True, 'moveto', ['walkto_rug_left_rug_lie', 'walkto_rug_lie_rug_left']),
]
# Frames per clip kind at 12 frames a second: short enough to keep a pack at
# a few megabytes; the stage's breathing and sway carry the stillness.
RUG_FRAMES = {'loop': 16, 'micro': 7, 'transition': 8, 'reaction': 12, 'mood': 12, 'moveto': 8}
RUG_CONTINUOUS = ['idle_book', 'idle_book_b', 'idle_book_c', 'idle_daze', 'idle_lie', 'idle_sit_left', 'idle_sketch',
                  'idle_sketch_b', 'idle_sketch_c', 'idle_stand']
# clip: (loopFrom, holdTo, enterTo, accentTo or None, accentEveryClip: list, None, or 'default')
RUG_WINDOWS = {
    'idle_book': (6, 10, 6, 3, [20, 40]),
    'idle_book_b': (6, 9, 6, 2, [18, 35]),
    'idle_book_c': (8, 12, 8, 3, [18, 35]),
    'idle_sketch': (10, 13, 10, 3, [18, 35]),
    'idle_sketch_b': (4, 8, 4, 2, [16, 30]),
    'idle_sketch_c': (7, 10, 7, 2, [18, 35]),
    'idle_daze': (2, 5, 2, None, 'default'),
    'idle_sit_left': (5, 8, 5, 2, [18, 35]),
    'idle_lie': (4, 7, 4, 2, [30, 60]),
    'idle_stand': (2, 2, 2, None, None),
}
RUG_VARIATIONS = {
    'book': [['idle_blink_book', 3], ['idle_smile_book', 1], ['idle_page_book', 1]],
    'sketch': [['idle_blink_sketch', 3], ['idle_smile_sketch', 1]],
    'idle_daze': [['idle_blink_sit', 3], ['idle_smile_sit', 1], ['idle_shift_sit', 1]],
    'idle_lie': [['idle_blink_lie', 3], ['idle_shift_lie', 1], ['idle_smile_lie', 1]],
    'idle_sit_left': [['idle_blink_sitleft', 3], ['idle_smile_sitleft', 1]],
    'idle_stand': [['idle_blink', 3], ['idle_smile', 1]],
}


def rug_manifest(bare_id, without_stand_transition=False):
    clips, groups, sitting, counts = {}, {}, [], {}
    for group, sits, kind, names in RUG_ROWS:
        for name in names:
            n = 3 if name == 'idle_stand' else RUG_FRAMES[kind]
            clips[name] = {'frames': n, 'fps': 12, 'loop': kind in ('loop', 'micro'), 'kind': kind, 'group': group,
                           'sitting': sits}
            groups[name] = group
            counts[name] = n
            if sits:
                sitting.append(name)
    groups['blink_book'] = 'rug'
    groups['blink_sketch'] = 'rug'
    loop_from, hold_to, accent_to, enter_to, accent_every = {}, {}, {}, {}, {}
    for name, (lf, ht, et, at, every) in RUG_WINDOWS.items():
        loop_from[name] = lf
        hold_to[name] = ht
        enter_to[name] = et
        if at is not None:
            accent_to[name] = at
        if every != 'default':
            accent_every[name] = every
    behaviors = {}
    for name in RUG_CONTINUOUS:
        key = 'book' if 'book' in name else 'sketch' if 'sketch' in name else name
        behaviors[name] = {'base': name, 'variations': RUG_VARIATIONS[key], 'pauses': [], 'segmentSec': [10, 22],
                           'variationEvery': [2, 3], 'pauseEvery': [5, 8], 'antiRepeat': 2, 'escalateAfterMin': 10}
    reactions = {}
    for name in ('idle_book', 'idle_book_b', 'idle_book_c'):
        reactions[name] = [['reaction_nod_book', 1], ['reaction_shy_book', 1], ['reaction_talk_book', 1]]
    for name in ('idle_sketch', 'idle_sketch_b', 'idle_sketch_c'):
        reactions[name] = [['reaction_nod_sketch', 1], ['reaction_shy_sketch', 1], ['reaction_talk_sketch', 1]]
    reactions['rug'] = [['reaction_nod_sit', 1], ['reaction_shy_sit', 1], ['reaction_talk_sit', 1],
                        ['reaction_poke_sit', 1]]
    reactions['rug_left'] = [['reaction_nod_sitleft', 1], ['reaction_shy_sitleft', 1], ['reaction_talk_sitleft', 1]]
    reactions['rug_lie'] = [['reaction_look_lie', 1], ['reaction_shy_lie', 1], ['reaction_poke_lie', 1],
                            ['reaction_talk_lie', 1]]
    transitions = [{'from': 'rug:stand', 'to': 'rug:sit', 'clip': 'sit_down'}]
    if not without_stand_transition:
        transitions.append({'from': 'rug:sit', 'to': 'rug:stand', 'clip': 'stand_up'})
    transitions += [{'from': 'rug:sit', 'to': 'rug_left:sit', 'clip': 'walkto_rug_rug_left'},
                    {'from': 'rug_left:sit', 'to': 'rug:sit', 'clip': 'walkto_rug_left_rug'}]
    return {
        'fps': 12, 'continuous': RUG_CONTINUOUS, 'sitting': sitting, 'groups': groups, 'reactions': reactions,
        'loopFrom': loop_from, 'holdTo': hold_to, 'accentTo': accent_to, 'enterTo': enter_to,
        'accentEveryClip': accent_every, 'accentEvery': [35, 80], 'character': bare_id, 'version': 'v2',
        'image': '', 'model': 'orvane-sprites', 'notes': 'drawn by src/ui/sprites/draw_sprites.py', 'clips': clips,
        'results': [], 'basePoses': ['idle_daze', 'idle_stand', 'idle_sit_left'], 'behaviors': behaviors,
        'transitions': transitions, 'frameCounts': counts, 'present': 'idle_stand',
    }


def dual_manifest(bare_id):
    record = {'frames': 54, 'fps': 12, 'loop': False, 'kind': 'moveto', 'group': 'rug', 'sitting': True}
    return {
        'fps': 12, 'continuous': [], 'sitting': [], 'groups': {}, 'reactions': {}, 'loopFrom': {}, 'holdTo': {},
        'accentTo': {}, 'enterTo': {}, 'accentEveryClip': {}, 'accentEvery': [35, 80], 'character': bare_id,
        'version': 'v2', 'image': '', 'model': 'orvane-sprites', 'notes': 'no frames: two looks at the user together',
        'clips': {'transition_lookdown_dual': dict(record), 'transition_lookup_dual': dict(record)}, 'results': [],
        'basePoses': [], 'behaviors': {}, 'transitions': [], 'frameCounts': {}, 'present': '',
    }


# ---- the home scene -----------------------------------------------------
HOME_ACTIVITIES = {
    'desk': ['desk_work', 'idle_study', 'desk_draw', 'desk_nap'],
    'sofa': ['sofa_tv', 'sofa_idle', 'sofa_relax', 'sofa_game'],
    'kitchen': ['kitchen_cook'],
    'dining': ['dining_eat'],
    'tidy': ['tidy'],
    'bed': ['bed_sleep'],
}
# At 24 frames a second: activities and replies 5.17 s, pick-ups and put-downs 4.46 s.
HOME_FRAMES = {'activity': 124, 'reply': 124, 'transition': 107}
# The reply loops' lead-in brings the phone up; the nap reply loops whole.
HOME_REPLY_LOOP_FROM = {
    'desk_phone_reply': 110, 'sofa_phone_reply': 104, 'dining_phone_reply': 110, 'tidy_phone_reply': 112,
    'kitchen_phone_reply': 114, 'bed_phone': 112, 'desk_draw_phone_reply': 106, 'desk_read_phone_reply': 111,
    'desk_nap_phone_reply': 124,
}
HOME_SEAM_FADE = ['desk_draw', 'tidy', 'desk_phone_reply', 'sofa_phone_reply', 'dining_phone_reply',
                  'tidy_phone_reply', 'kitchen_phone_reply', 'bed_phone']
SITTING_GROUPS = ('desk', 'sofa', 'dining')


def home_clips():
    """(name, group, kind) of the 39 clips in table order."""
    out = []
    for group, activities in HOME_ACTIVITIES.items():
        out += [(a, group, 'activity') for a in activities]
        if group == 'bed':
            out += [('bed_wake', group, 'transition'), ('bed_phone', group, 'reply'),
                    ('bed_sleep_back', group, 'transition')]
            continue
        chains = [group + '_phone']
        if group == 'desk':
            chains += ['desk_draw_phone', 'desk_read_phone', 'desk_nap_phone']
        for chain in chains:
            out += [(chain + '_pickup', group, 'transition'), (chain + '_reply', group, 'reply'),
                    (chain + '_putdown', group, 'transition')]
    return out


def home_manifest(bare_id):
    clips, groups, counts, sitting, lying = {}, {}, {}, [], []
    for name, group, kind in home_clips():
        n = HOME_FRAMES[kind]
        sits = group in SITTING_GROUPS
        lies = group == 'bed'
        clips[name] = {'frames': n, 'fps': 24, 'loop': kind != 'transition', 'kind': kind, 'group': group,
                       'sitting': sits, 'lying': lies}
        groups[name] = group
        counts[name] = n
        if sits:
            sitting.append(name)
        if lies:
            lying.append(name)
    continuous = [a for activities in HOME_ACTIVITIES.values() for a in activities]
    return {
        'fps': 12, 'character': bare_id, 'version': 'scene-v1', 'continuous': continuous, 'sitting': sitting,
        'lying': lying, 'groups': groups, 'clips': clips, 'frameCounts': counts, 'behaviors': {}, 'reactions': {},
        'basePoses': ['sofa_idle'], 'present': 'sofa_idle', 'loopFrom': HOME_REPLY_LOOP_FROM,
        'seamFade': HOME_SEAM_FADE,
        # Per frame, the frame whose file holds its picture: where her motion
        # holds, the page loads and decodes one picture for the run.
        'frameSources': {name: home_frame_sources(name, n, HOME_REPLY_LOOP_FROM.get(name))
                         for name, n in counts.items()},
    }


def manifests():
    out = {}
    for bare_id in CAST:
        if bare_id == DEFAULT_PERSONA:
            out[bare_id] = home_manifest(bare_id)
        else:
            # One pack lacks the way back up from sitting: her stage must live with it.
            out[bare_id] = rug_manifest(bare_id, without_stand_transition=bare_id == 'dazi_qiaoyi')
    out[DUAL_PERSONA + '_dual'] = dual_manifest(DUAL_PERSONA)
    return out


def main():
    for folder, manifest in manifests().items():
        os.makedirs(os.path.join(OUT, folder), exist_ok=True)
        with open(os.path.join(OUT, folder, 'manifest.json'), 'w', encoding='utf-8') as f:
            text = json.dumps(manifest, ensure_ascii=False, indent=1)
            # A clip's frame sources on one line each, not a line per frame.
            text = re.sub(r'\[\n\s*(\d+(?:,\n\s*\d+){8,})\n\s*\]',
                          lambda m: '[' + ', '.join(re.findall(r'\d+', m.group(1))) + ']', text)
            f.write(text + '\n')


if __name__ == '__main__':
    main()
