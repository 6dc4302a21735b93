// Cost of the long-screenshot stitcher per analysed frame on 1920×1080 frames.
// The page analyses at most one frame every 120 ms, so a frame must cost well
// under that, with room left for reading the pixels off the canvas.
//   node bench/stitch_bench.mjs
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { frameMaker } from '../tests/e2e/stitch-frames.mjs';

const require = createRequire(import.meta.url);
const { makeStitcher } = require('../public/stitch.js');

const W = 1920;
const H = 1080;
const BUDGET_MS = 120;
const win = frameMaker({ width: W, height: H, header: 90, footer: 60, seed: 3, pageRows: 12000 });
const other = frameMaker({ width: W, height: H, seed: 11, pageRows: 2000 });

// Frames are made before timing; only push() is measured.
function measure(name, first, frames, expect) {
  const st = makeStitcher(W, H);
  st.push(first.rgba);
  const times = [];
  const seen = new Map();
  for (const f of frames) {
    const t0 = performance.now();
    const r = st.push(f.rgba);
    times.push(performance.now() - t0);
    seen.set(r, (seen.get(r) || 0) + 1);
  }
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  const p95 = times[Math.min(times.length - 1, Math.floor(times.length * 0.95))];
  const reports = [...seen].map(([k, v]) => k + '×' + v).join(' ');
  console.log(`${name.padEnd(34)} mean ${mean.toFixed(2).padStart(6)} ms  p95 ${p95.toFixed(2).padStart(6)} ms  max ${times.at(-1).toFixed(2).padStart(6)} ms` +
    `  budget ${BUDGET_MS} ms/frame  [${reports}]${expect && !seen.has(expect) ? '  (!) expected ' + expect : ''}`);
}

const N = 40;
const steps = (step, n = N) => Array.from({ length: n }, (_, i) => win.at((i + 1) * step));
console.log(`stitcher per analysed frame, ${W}×${H}`);
measure('scrolling 100 px per frame', win.at(0), steps(100), 'ok');
measure('scrolling 600 px per frame (fast)', win.at(0), steps(600, 18), 'ok');
measure('not scrolled', win.at(0), Array.from({ length: N }, () => win.at(0)), 'still');
measure('too fast: no overlap (lost)', win.at(0), [win.at(100), ...Array.from({ length: N - 1 }, (_, i) => win.at(1500 + i * 250))], 'lost');
// After the first join every frame of another window is searched over the whole height.
measure('another window (widest search)', win.at(0), [win.at(100), ...Array.from({ length: N - 1 }, (_, i) => other.at(i * 20))], 'lost');
