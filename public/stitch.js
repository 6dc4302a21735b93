'use strict';
// The long-screenshot stitcher: joins the frames of a window that the user
// scrolls into one tall picture. Plain code on RGBA pixel buffers, so the same
// file runs in the page and under Node (tests, bench).

const STITCH_SAMPLES = 48;          // grey values read per row
const STITCH_STILL_ROW = 48 * 2;    // a row that changed less than this did not move
const STITCH_BAD_SCORE = 5;         // mean grey difference above which a match is no match
const STITCH_MAX_HEIGHT = 30000;
const STITCH_FRAME_GAP_MS = 120;    // at most one analysed frame per this time

// 48 grey values per row, from 2 % to 94 % of the width (clear of a scroll bar).
function stitchSignature(rgba, W, H) {
  const sig = new Uint8Array(H * STITCH_SAMPLES);
  const x0 = Math.floor(0.02 * W);
  const x1 = Math.floor(0.94 * W);
  const cols = new Int32Array(STITCH_SAMPLES);
  for (let c = 0; c < STITCH_SAMPLES; c++) cols[c] = (x0 + Math.floor((x1 - x0) * c / (STITCH_SAMPLES - 1))) * 4;
  for (let y = 0, o = 0; y < H; y++) {
    const row = y * W * 4;
    for (let c = 0; c < STITCH_SAMPLES; c++, o++) {
      const i = row + cols[c];
      sig[o] = ((3 * rgba[i] + 6 * rgba[i + 1] + rgba[i + 2]) / 10) | 0;
    }
  }
  return sig;
}

// Sum of the absolute differences of row ya of a and row yb of b.
function stitchRowDiff(a, ya, b, yb) {
  let d = 0;
  for (let i = ya * STITCH_SAMPLES, j = yb * STITCH_SAMPLES, e = i + STITCH_SAMPLES; i < e; i++, j++) {
    const v = a[i] - b[j];
    d += v < 0 ? -v : v;
  }
  return d;
}

function stitchInformative(sig, y) {
  let lo = 255;
  let hi = 0;
  for (let i = y * STITCH_SAMPLES, e = i + STITCH_SAMPLES; i < e; i++) {
    const v = sig[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return hi - lo > 16;
}

// Rows that stayed put, counted from the top (T) and from the bottom (B).
function stitchStillRows(prev, cur, H) {
  const limit = 0.45 * H;
  let top = 0;
  while (top < limit && top < H && stitchRowDiff(prev, top, cur, top) <= STITCH_STILL_ROW) top++;
  let bottom = 0;
  while (bottom < limit && bottom < H && stitchRowDiff(prev, H - 1 - bottom, cur, H - 1 - bottom) <= STITCH_STILL_ROW) bottom++;
  return { top, bottom };
}

// How far the middle band moved up: row y of cur shows row y + s of prev.
// Yields { s, score } (score: mean grey difference per sample) or null.
function stitchFindShift(prev, cur, H, T, B) {
  const M = H - T - B;
  if (M < 60) return null;
  const end = H - B;
  const rows = [];
  for (let y = T; y < end; y += 2) if (stitchInformative(cur, y)) rows.push(y);
  const n = rows.length;
  if (n < 10) return null; // too plain to judge
  const minUsed = Math.max(8, 0.12 * n);
  let best = Infinity;
  let bestS = -1;
  let usable = n; // rows whose partner y + s is still above the bottom band
  for (let s = 0, last = Math.floor(0.85 * M); s <= last; s++) {
    while (usable > 0 && rows[usable - 1] + s >= end) usable--;
    // Fewer usable rows only get fewer as s grows: nothing further can score.
    if (usable < minUsed) break;
    const cap = best * n * STITCH_SAMPLES;
    let sum = 0;
    let i = 0;
    for (; i < usable; i++) {
      const y = rows[i];
      sum += stitchRowDiff(cur, y, prev, y + s);
      if (sum > cap) break;
    }
    if (i < usable) continue; // cannot beat the best
    const score = sum / usable / STITCH_SAMPLES;
    if (score < best) {
      best = score;
      bestS = s;
    }
  }
  return bestS < 0 ? null : { s: bestS, score: best };
}

// One long screenshot of frames W×H. push(rgba) joins a frame and reports
// "start", "still", "lost", "ok" or "full".
function makeStitcher(W, H, maxHeight = STITCH_MAX_HEIGHT) {
  const rowBytes = W * 4;
  const st = {
    width: W,
    height: H,
    total: 0,         // height of the strips joined so far
    strips: [],       // { data, rows }, top to bottom
    footer: null,     // fixed bottom area of the latest joined frame
    bottomFixed: -1,  // Bf; -1 until the first join
    fails: 0,         // consecutive poor matches
    lastSig: null,    // signature of the last joined frame
  };
  const rowsOf = (rgba, from, to) => ({ data: rgba.slice(from * rowBytes, to * rowBytes), rows: to - from });

  st.push = rgba => {
    const sig = stitchSignature(rgba, W, H);
    // A poor start (the panel itself, before the user switched to the window)
    // is thrown away as long as nothing has been joined to it.
    if (!st.lastSig || (st.bottomFixed < 0 && st.fails >= 2)) {
      st.strips = [rowsOf(rgba, 0, H)];
      st.total = H;
      st.footer = null;
      st.fails = 0;
      st.lastSig = sig;
      return 'start';
    }
    const { top: T, bottom: B } = stitchStillRows(st.lastSig, sig, H);
    if (T + B >= 0.9 * H) return 'still';
    const m = stitchFindShift(st.lastSig, sig, H, T, B);
    if (!m) return 'still';
    if (m.score > STITCH_BAD_SCORE) {
      st.fails++;
      return st.bottomFixed < 0 ? 'still' : 'lost';
    }
    st.fails = 0;
    if (m.s === 0) return 'still';
    if (st.bottomFixed < 0) {
      st.bottomFixed = B;
      const first = st.strips[0];
      const keep = H - B;
      // The cut-off rows are the fixed bottom area of the latest joined frame.
      st.footer = B ? { data: first.data.slice(keep * rowBytes), rows: B } : null;
      st.strips[0] = { data: first.data.slice(0, keep * rowBytes), rows: keep };
      st.total = keep;
    }
    const Bf = st.bottomFixed;
    if (H - Bf - m.s < T) return 'still'; // the new rows would reach into the fixed top
    // Cut at the limit: a few rows more could already be past what a canvas can hold.
    const take = Math.min(m.s, maxHeight - st.total);
    st.strips.push(rowsOf(rgba, H - Bf - m.s, H - Bf - m.s + take));
    st.total += take;
    st.footer = Bf ? rowsOf(rgba, H - Bf, H) : null;
    st.lastSig = sig;
    return st.total >= maxHeight ? 'full' : 'ok';
  };

  // The picture's pieces from top to bottom, footer last.
  st.parts = () => (st.footer ? st.strips.concat([st.footer]) : st.strips.slice());
  return st;
}

// The capture loop's side of a long screenshot: pacing, the frame size fixed
// by the first frame, and the choice of encoding. offer() takes
// { width, height, time (ms), pixels() } and reports "skip" (too soon after the
// last frame used), "resized" (the capture must end), or the stitcher's report.
function makeLongShot(maxHeight = STITCH_MAX_HEIGHT) {
  const shot = { stitcher: null, lastTime: -Infinity };
  shot.offer = frame => {
    if (frame.time - shot.lastTime < STITCH_FRAME_GAP_MS) return 'skip';
    shot.lastTime = frame.time;
    if (!shot.stitcher) shot.stitcher = makeStitcher(frame.width, frame.height, maxHeight);
    else if (frame.width !== shot.stitcher.width || frame.height !== shot.stitcher.height) return 'resized';
    return shot.stitcher.push(frame.pixels());
  };
  // What was joined: width, height, pieces and the file type; null before any frame.
  shot.picture = () => {
    const st = shot.stitcher;
    if (!st) return null;
    const parts = st.parts();
    const height = parts.reduce((n, p) => n + p.rows, 0);
    // Tall pictures would be huge as PNG.
    const type = height > 2 * st.height ? 'image/jpeg' : 'image/png';
    return { width: st.width, height, parts, type };
  };
  return shot;
}

if (typeof module === 'object' && module && module.exports) {
  module.exports = { stitchSignature, stitchStillRows, stitchFindShift, makeStitcher, makeLongShot, STITCH_MAX_HEIGHT };
}
