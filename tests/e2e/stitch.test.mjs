// The long-screenshot stitcher on synthetic frames: a window with a fixed
// header and footer scrolled down, a scroll too fast, a capture that begins on
// another window, and the ways a capture ends early. Pictures are compared
// pixel for pixel with the page they were cut from.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { describe, it } from 'node:test';
import { frameMaker } from './stitch-frames.mjs';

const require = createRequire(import.meta.url);
const { makeLongShot } = require('../../public/stitch.js');

const win = frameMaker({ width: 320, height: 240, header: 30, footer: 20, seed: 7 });
const other = frameMaker({ width: 320, height: 240, header: 0, footer: 0, seed: 99 });

// Feeds frames 150 ms apart (a frame may give its own time) and yields the reports.
function feed(shot, frames, t0 = 0) {
  let t = t0;
  return frames.map(f => {
    t = f.time ?? t + 150;
    return shot.offer({ width: f.width, height: f.height, time: t, pixels: () => f.rgba });
  });
}

function joined(pic) {
  const out = new Uint8ClampedArray(pic.width * pic.height * 4);
  let at = 0;
  for (const p of pic.parts) {
    out.set(p.data, at);
    at += p.data.length;
  }
  return out;
}

// The picture must be the window's header, its page down to the last scroll
// position, and its footer.
function assertPicture(shot, maker, lastScroll, pageRows) {
  const pic = shot.picture();
  const want = maker.longPicture(lastScroll, pageRows);
  assert.equal(pic.width, maker.width);
  assert.equal(pic.height, want.length / 4 / maker.width);
  const got = joined(pic);
  const rowBytes = maker.width * 4;
  for (let y = 0; y * rowBytes < want.length; y++) {
    const a = Buffer.from(got.buffer, y * rowBytes, rowBytes);
    const b = Buffer.from(want.buffer, y * rowBytes, rowBytes);
    if (!a.equals(b)) assert.fail(`row ${y} of ${pic.height} differs`);
  }
  return pic;
}

describe('long screenshot stitcher', () => {
  it('joins a scrolling window with its fixed header and footer once each, PNG until it grows past twice the window', () => {
    const shot = makeLongShot();
    const reports = feed(shot, [win.at(0), win.at(0), win.at(37), { ...win.at(60), time: 500 }, win.at(80)]);
    assert.deepEqual(reports, ['start', 'still', 'ok', 'skip', 'ok'], 'a frame 50 ms after the last one used is skipped');
    assert.equal(assertPicture(shot, win, 80).type, 'image/png');

    const more = feed(shot, [141, 190, 250, 333, 400, 471].map(s => win.at(s)), 1000);
    assert.deepEqual(more, ['ok', 'ok', 'ok', 'ok', 'ok', 'ok']);
    const pic = assertPicture(shot, win, 471);
    assert.equal(pic.height, 240 + 471);
    assert.equal(pic.type, 'image/jpeg');
  });

  it('reports a scroll beyond the overlap as lost and joins again after scrolling back a little', () => {
    const shot = makeLongShot();
    const reports = feed(shot, [win.at(0), win.at(40), win.at(240), win.at(250), win.at(190), win.at(230)]);
    assert.deepEqual(reports, ['start', 'ok', 'lost', 'lost', 'ok', 'ok']);
    assertPicture(shot, win, 230);
  });

  it('starts afresh after two mismatches while nothing is joined, but not once something is', () => {
    const shot = makeLongShot();
    const reports = feed(shot, [
      other.at(0), other.at(0),          // the panel's own tab, chosen first
      win.at(0), win.at(0), win.at(0),   // the user switches to the window
      win.at(30),
      other.at(0), other.at(0), other.at(0), // and back to the panel
      win.at(60),
    ]);
    assert.deepEqual(reports, ['start', 'still', 'still', 'still', 'start', 'ok', 'lost', 'lost', 'lost', 'ok']);
    assertPicture(shot, win, 60);
  });

  const endings = [
    { name: 'a resized window', max: undefined, frames: [win.at(0), win.at(50), frameMaker({ width: 330, height: 240, header: 30, footer: 20, seed: 7 }).at(60)], reports: ['start', 'ok', 'resized'], last: 50 },
    // 30 header rows and 370 of the page make the 400 joined; the footer follows
    { name: 'the height limit', max: 400, frames: [win.at(0), win.at(100), win.at(200)], reports: ['start', 'ok', 'full'], last: 200, pageRows: 370 },
  ];
  for (const c of endings) {
    it(`ends on ${c.name} with what was joined`, () => {
      const shot = makeLongShot(c.max);
      assert.deepEqual(feed(shot, c.frames), c.reports);
      assertPicture(shot, win, c.last, c.pageRows);
    });
  }
});
