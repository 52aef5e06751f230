#!/usr/bin/env python3
"""Ranks the call sites in a trace written by bench_alloc_trace.

    bench/alloc_trace/rank.py /tmp/alloc-trace.PID UPDATES [--phase work|help] [--top N] [--stacks N] [--site TEXT]

UPDATES is the number of updates of the phase (bench_e2e's --alloc-players):
counts are printed per update. A call site is the innermost frame of a stack
(inlined frames included) in the project's own sources (src/); the stacks
are also ranked whole (--stacks N, shortened to their project frames).
"""
import argparse
import collections
import os
import subprocess
import sys


def load(path):
    stacks, maps = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == 'stack':
                stacks.append((int(parts[1]), parts[2], int(parts[3]), int(parts[4]), [int(a, 16) for a in parts[5:]]))
            elif parts[0] == 'map' and len(parts) >= 7:
                lo, hi = (int(x, 16) for x in parts[1].split('-'))
                maps.append((lo, hi, int(parts[3], 16), parts[6]))
            elif parts[0] == 'dropped':
                print('# ' + line.strip())
    return stacks, maps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('trace')
    ap.add_argument('updates', type=int)
    ap.add_argument('--phase', default='work', choices=['work', 'help'])
    ap.add_argument('--top', type=int, default=40)
    ap.add_argument('--stacks', type=int, default=25)
    ap.add_argument('--site', help='for the call sites whose text holds this: their innermost frames, ranked')
    ap.add_argument('--src', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src'))
    a = ap.parse_args()
    phase = 0 if a.phase == 'work' else 1
    stacks, maps = load(a.trace)
    stacks = [s for s in stacks if s[0] == phase]
    bases = {}
    for lo, hi, off, path in maps:
        if path not in bases or lo < bases[path]:
            bases[path] = lo - off if off == 0 else bases.get(path, lo - off)

    def where(addr):
        for lo, hi, off, path in maps:
            if lo <= addr < hi:
                return path, addr - bases.get(path, lo - off)
        return None, addr

    addrs = sorted({x for s in stacks for x in s[4]})
    located = {x: where(x - 1) for x in addrs}
    queries = [(x, p, o) for x, (p, o) in located.items() if p and p.startswith('/')]
    proc = subprocess.run(['llvm-symbolizer', '--inlining', '--functions=short', '--demangle'],
                          input=''.join(f'{p} 0x{o:x}\n' for _, p, o in queries), capture_output=True, text=True)
    blocks = proc.stdout.split('\n\n')
    sym = {}
    src = os.path.realpath(a.src)
    for (x, p, o), block in zip(queries, blocks):
        lines = [l for l in block.strip().split('\n') if l]
        frames = []  # innermost first: (function, file:line)
        for i in range(0, len(lines) - 1, 2):
            frames.append((lines[i], lines[i + 1]))
        sym[x] = frames or [(f'{os.path.basename(p)}+0x{o:x}', '??')]
    for x in addrs:
        sym.setdefault(x, [(f'0x{x:x}', '??')])

    def own(loc):
        path = loc.rsplit(':', 2)[0]
        return os.path.realpath(path).startswith(src + os.sep)

    total = sum(s[2] for s in stacks)
    print(f'# {a.phase}: {total} allocations over {a.updates} updates = {total / a.updates:.1f} per update')
    sites = collections.Counter()
    site_kinds = collections.defaultdict(collections.Counter)
    whole = collections.Counter()
    inner = collections.Counter()
    for _, kind, count, _, frames in stacks:
        chain = [f for x in frames for f in sym[x]]
        mine = [(fn, loc) for fn, loc in chain if own(loc)]
        site = mine[0] if mine else chain[0] if chain else ('?', '?')
        key = f'{site[0]}  [{short(site[1], src)}]'
        sites[key] += count
        site_kinds[key][kind] += count
        if a.site and a.site in key:
            inner[' <- '.join(f'{fn}:{short(loc, src)}' for fn, loc in chain[:5])] += count
        whole[' <- '.join(f'{fn}:{short(loc, src).rsplit(":", 1)[0].split(":")[-1]}' for fn, loc in mine[:6]) or key] += count
    print(f'\n## innermost own frame (top {a.top})')
    for key, count in sites.most_common(a.top):
        kinds = ','.join(f'{k}:{v / a.updates:.1f}' for k, v in site_kinds[key].most_common())
        print(f'{count / a.updates:7.2f}  {key}  ({kinds})')
    if a.site:
        print(f'\n## innermost frames under {a.site}')
        for key, count in inner.most_common(a.top):
            print(f'{count / a.updates:7.2f}  {key}')
    print(f'\n## own part of the stack (top {a.stacks})')
    for key, count in whole.most_common(a.stacks):
        print(f'{count / a.updates:7.2f}  {key}')


def short(loc, src):
    path, _, rest = loc.partition(':')
    real = os.path.realpath(path)
    if real.startswith(src + os.sep):
        return os.path.relpath(real, src) + ':' + rest
    return os.path.basename(path) + ':' + rest


if __name__ == '__main__':
    sys.exit(main())
