# Who she is in each pack: one small description per persona (colours, hair,
# outfit, the accessory she wears). The figure and scene drawings read it.

DEFAULT_PERSONA = 'dazi_xiaoman'
# The persona whose second, dual rug manifest the page also carries.
DUAL_PERSONA = 'dazi_baitao'

CAST = {
    'dazi_xiaoman': dict(hair='#7a4e38', hair_style='side', eyes='#8a5a2b', skin='#ffe3d1',
                         top='#fff1dc', bottom='#e08a6c', legs='#ffe3d1', shoes='#8d5a44',
                         accessory='clip', accent='#ffc94d'),
    'dazi_anran': dict(hair='#3b2f3a', hair_style='bob', eyes='#5b4a6b', skin='#ffe6d6',
                       top='#cfe8c8', bottom='#7fb27a', legs='#fff3ec', shoes='#6b8a5a',
                       accessory='flower', accent='#ff8fa8'),
    'dazi_yining': dict(hair='#24252e', hair_style='long', eyes='#3d4a6b', skin='#ffe8da',
                        top='#f4f6fb', bottom='#3e4d7a', legs='#2f3550', shoes='#2a2a33',
                        accessory='glasses', accent='#c23b4a'),
    'dazi_zhiqiu': dict(hair='#a4542e', hair_style='braid', eyes='#6b4020', skin='#ffe3cf',
                        top='#c9905a', bottom='#6e4b36', legs='#4a3a33', shoes='#4a3026',
                        accessory='beret', accent='#8a3b2e'),
    'dazi_xuman': dict(hair='#2e2226', hair_style='bun', eyes='#4a3038', skin='#ffe4d4',
                       top='#8d93a6', bottom='#4b5063', legs='#e9d7cc', shoes='#33333d',
                       accessory='earrings', accent='#e6c35c'),
    'dazi_qiaoyi': dict(hair='#b88a5e', hair_style='short', eyes='#4f6a8a', skin='#ffe6d8',
                        top='#8fb8e0', bottom='#3c4e6e', legs='#3c4e6e', shoes='#f2f2f2',
                        accessory='none', accent='#f2f2f2'),
    'dazi_xiazhi': dict(hair='#f08cb0', hair_style='twintails', eyes='#8a4fa8', skin='#ffe8dc',
                        top='#9b7fd1', bottom='#3d3552', legs='#3d3552', shoes='#f5f5f5',
                        accessory='headphones', accent='#5ad1c8'),
    'dazi_xiaolu': dict(hair='#c7925f', hair_style='ponytail', eyes='#6b4a2b', skin='#ffe4d2',
                        top='#9fdcc3', bottom='#f5f1e6', legs='#ffe4d2', shoes='#e27d5f',
                        accessory='bow', accent='#e27d5f'),
    'dazi_baitao': dict(hair='#ffb7a8', hair_style='long', eyes='#d0607a', skin='#fff0e8',
                        top='#fff8f4', bottom='#ff9fb2', legs='#fff8f4', shoes='#d0607a',
                        accessory='bunny', accent='#ffffff'),
    'dazi_ruoxing': dict(hair='#a9b8e8', hair_style='long', eyes='#5a64c8', skin='#fff0ea',
                         top='#c8b8f0', bottom='#5a5aa8', legs='#f4f0ff', shoes='#5a5aa8',
                         accessory='star', accent='#ffd45c'),
}
