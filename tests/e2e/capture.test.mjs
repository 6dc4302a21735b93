// The capture page in headless Chromium with fake capture devices: the notice
// without screen sharing, a screenshot with its countdown, refused and failed
// screen choices, recordings with and without sound handed to the library and
// the broadcast page, a long screenshot of a window scrolled in the page, and
// screenshots of the page in both themes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, screenshotDir, toasts, waitFor } from './harness.mjs';
import { answerDialog, clearToasts, countRequests, nextConfirm, openTab, readDialog, toastSeen } from './marketing-support.mjs';

const QQ = 30021;
// Chromium's fake screen (with a tone as its sound) and microphone, chosen without asking.
const FAKE_MEDIA = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];

describe('capture page', () => {
  let sim;
  let program;
  let browser;
  let page;

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    sim = await new Sim([`${QQ}:截图号`]).start();
    program = await new Program({
      accounts: [{ id: 'c', name: '截图号', url: sim.url(QQ) }],
      settings: { c: { managedGroups: [100001], broadcast: { intervalSec: 10, dailyCap: 30 } } },
    }).start();
    browser = await openBrowser({ width: 1400, args: FAKE_MEDIA });
    page = browser.page;
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.groups.length > 0), 'the groups');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  const info = () => page.locator('#capInfo').textContent();
  const result = () => page.evaluate(() => cap.result && { type: cap.result.type, url: cap.result.url, info: cap.result.info, label: cap.result.label });
  const liveShown = () => page.locator('#capLive').isVisible();
  const idle = () => waitFor(() => page.evaluate(() => !cap.busy && !cap.task), 'the capture to end', 20000);
  // Every status line shown from now on, in order.
  const watchStatus = () => page.evaluate(() => {
    window.statusSeen = [];
    const box = $('#capStatus');
    new MutationObserver(records => {
      for (const r of records) for (const n of r.addedNodes) statusSeen.push(n.textContent);
    }).observe(box, { childList: true });
  });
  const statusSeen = () => page.evaluate(() => statusSeen.slice());
  const waitStatus = (re, what) => waitFor(async () => re.test(await page.locator('#capStatus').textContent()), what || 'status ' + re, 15000);
  // The result's file as the page holds it.
  const resultBytes = () => page.evaluate(async () => {
    const b = new Uint8Array(await cap.result.blob.arrayBuffer());
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return btoa(s);
  }).then(s => Buffer.from(s, 'base64'));

  it('shows only the notice with the loopback address where screen sharing is missing', async () => {
    await page.evaluate(() => Object.defineProperty(navigator.mediaDevices, 'getDisplayMedia', { value: undefined, configurable: true }));
    await openTab(page, 'capture');
    const card = page.locator('#page-capture .card');
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator('h3').textContent(), '当前打开方式不支持截屏录屏。');
    assert.equal(await card.locator('.hint').textContent(),
      `浏览器只允许在 https 或本机地址下截屏。请在运行面板的电脑上，用 Chrome 或 Edge 打开 http://127.0.0.1:${program.port}（不要用局域网 IP）。`);
    assert.equal(await card.locator('.hint b').textContent(), `http://127.0.0.1:${program.port}`);
    await page.evaluate(() => { delete navigator.mediaDevices.getDisplayMedia; });
    await openTab(page, 'capture');
    assert.equal(await page.locator('#capShot').isVisible(), true, 'with screen sharing the page is built');
    assert.equal(await page.locator('#capView').textContent(), '截好或录好之后在这里预览。');
    assert.equal(await page.locator('#capActs').isVisible(), false);
  });

  it('takes a screenshot after counting down, downloads it, and ends a count-down on "放弃" without a result', async () => {
    await page.locator('#capDelay').selectOption('3');
    await watchStatus();
    await page.locator('#capShot').click();
    await waitStatus(/^3 秒后截屏…$/);
    assert.equal(await liveShown(), true);
    assert.equal(await page.locator('#capDone').isVisible(), false, 'a screenshot cannot be finished early');
    assert.deepEqual(await page.$$eval('.cap-big', els => els.map(e => e.disabled)), [true, true, true]);
    await waitFor(async () => /^截屏 · /.test(await info()), 'the screenshot');
    assert.deepEqual(await statusSeen(), ['准备截屏…', '3 秒后截屏…', '2 秒后截屏…', '1 秒后截屏…']);
    const [, size] = /^截屏 · (\d+×\d+) · \d+KB$/.exec(await info()) || [];
    assert.ok(size, await info());
    assert.equal((await result()).type, 'image/png');
    assert.equal(await page.locator('#capView img').evaluate(i => i.naturalWidth + '×' + i.naturalHeight), size);
    await idle();
    assert.equal(await liveShown(), false);
    assert.deepEqual(await page.$$eval('.cap-big', els => els.map(e => e.disabled)), [false, false, false]);

    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('[data-cap="download"]').click()]);
    assert.match(dl.suggestedFilename(), /^截屏-\d{12,14}\.png$/);
    const file = fs.readFileSync(await dl.path());
    assert.equal(file.subarray(1, 4).toString(), 'PNG');
    assert.equal(file.readUInt32BE(16) + '×' + file.readUInt32BE(20), size);
    fs.copyFileSync(await dl.path(), path.join(screenshotDir, 'capture-result.png'));

    const shot = await result();
    await page.locator('#capShot').click();
    await waitStatus(/^3 秒后截屏…$/);
    await page.locator('#capAbort').click();
    await idle();
    assert.equal(await liveShown(), false);
    assert.deepEqual(await result(), shot, 'the earlier screenshot stays');

    // Browsers without a frame reader on the track poll a hidden video instead.
    await page.locator('#capDelay').selectOption('0');
    await page.evaluate(() => { window.trackProcessor = MediaStreamTrackProcessor; delete window.MediaStreamTrackProcessor; });
    await page.locator('#capShot').click();
    await waitFor(async () => (await result()).url !== shot.url, 'the screenshot from the video element');
    await page.evaluate(() => { window.MediaStreamTrackProcessor = trackProcessor; });
    await idle();
    assert.equal(/^截屏 · (\d+×\d+) · \d+KB$/.exec(await info())?.[1], size);
  });

  it('says nothing when the screen choice is refused and tells other failures', async () => {
    const cases = [
      { name: 'NotAllowedError', message: 'Permission denied', toast: null },
      { name: 'NotReadableError', message: 'Could not start video source', toast: '无法开始：Could not start video source' },
    ];
    for (const c of cases) {
      await clearToasts(page);
      await page.evaluate(({ name, message }) => {
        navigator.mediaDevices.getDisplayMedia = () => Promise.reject(new DOMException(message, name));
      }, c);
      await page.locator('#capLong').click();
      await idle();
      assert.deepEqual(await toasts(page), c.toast ? [{ text: c.toast, bad: true }] : [], c.name);
      assert.equal(await liveShown(), false);
    }
    await page.evaluate(() => { delete navigator.mediaDevices.getDisplayMedia; });
  });

  it('records the screen with the microphone and the screen sound, keeps it in the library and sends that copy, uploading once', async () => {
    await clearToasts(page);
    await page.locator('#capSys').check();
    assert.equal(await page.locator('#capMic').isChecked(), true);
    await page.locator('#capRec').click();
    await waitStatus(/^录制中 0:0[2-9] · \d+KB$/, 'two seconds of recording');
    assert.equal(await page.locator('#capDone').isVisible(), true);
    await page.locator('#capDone').click();
    await waitFor(async () => /^录屏 · /.test(await info()), 'the recording', 20000);
    assert.match(await info(), /^录屏 · 0:0\d · \d+KB$/, 'with sound, in MP4');
    assert.equal((await result()).type, 'video/mp4');
    assert.deepEqual(await toasts(page), []);
    const bytes = await resultBytes();
    assert.ok(bytes.includes('soun'), 'the file has a sound track');
    await page.locator('#capView video').waitFor();

    const reqs = countRequests(page);
    await page.locator('[data-cap="keep"]').click();
    const d = await readDialog(page, null);
    assert.deepEqual([d.title, d.hint, d.rows], ['存入素材库', '给这个素材起个标题', 1]);
    assert.match(d.value, /^录屏 \d\d-\d\d \d\d:\d\d$/);
    await answerDialog(page, '产品讲解');
    await toastSeen(page, '已存入素材库');
    await waitFor(async () => (await info()).startsWith('产品讲解 · '), 'the library title');
    const [item] = await page.evaluate(() => fetch('/api/library').then(r => r.json()));
    assert.deepEqual([item.title, item.kind, item.size], ['产品讲解', 'video', bytes.length]);

    await page.locator('[data-cap="send"]').click();
    await page.locator('#page-broadcast').waitFor({ state: 'visible' });
    await toastSeen(page, '已作为附件放到“群通知”，选好群后点“开始发送”');
    reqs.stop();
    assert.equal(reqs.count('POST', '/api/media'), 1, 'uploaded once');
    assert.deepEqual(await page.evaluate(() => state.attach), {
      id: item.media, kind: 'video', label: '产品讲解', info: (await result()).info, url: '/api/file?ref=' + encodeURIComponent(item.media), size: bytes.length,
    });
    assert.equal(await page.locator('#bcAttach .bc-attach-text b').textContent(), '附件：产品讲解');

    await page.locator('#bcGroups input[value="100001"]').check();
    await sim.call('DELETE', '/actions');
    const asked = nextConfirm(page, true);
    await page.locator('#bcStart').click();
    assert.equal(await asked, '用“截图号”向 1 个群发送这条通知（含附件）？');
    await waitFor(async () => (await page.locator('#bcProgress .bc-state').textContent().catch(() => '')) === '已完成：成功 1，失败 0，跳过 0，共 1', 'the broadcast to end', 30000);
    const [sent] = (await sim.call('GET', '/actions?action=send_group_msg')).actions;
    const m = /\[CQ:video,file=file:\/\/(\/[^\]]+)\]/.exec(sent.params.message);
    assert.ok(m, sent.params.message);
    assert.equal(path.dirname(m[1]), path.join(program.root, 'data', 'library'), 'the library copy is sent');
    assert.deepEqual(fs.readFileSync(m[1]), bytes, 'the file arrived whole');
    await openTab(page, 'capture');
  });

  it('records without sound when the microphone is refused, in WebM where MP4 is missing, and "放弃" keeps nothing', async () => {
    await clearToasts(page);
    await page.evaluate(() => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      window.typeSupported = MediaRecorder.isTypeSupported;
      MediaRecorder.isTypeSupported = t => !t.startsWith('video/mp4') && typeSupported.call(MediaRecorder, t);
    });
    await page.locator('#capSys').uncheck();
    await page.locator('#capRec').click();
    assert.deepEqual(await toastSeen(page, '无法使用麦克风（Permission denied），将不录讲解声音'), { bad: true });
    await waitStatus(/^录制中 0:01 · \d+KB（没有声音）$/);
    await page.locator('#capDone').click();
    await waitFor(async () => (await result())?.type === 'video/webm', 'the WebM recording', 20000);
    assert.match(await info(), /^录屏 · 0:0\d · \d+KB · 无声音 · WebM 格式，QQ 里可能无法播放，建议更新 Chrome \/ Edge 后再录$/);
    const [dl] = await Promise.all([page.waitForEvent('download'), page.locator('[data-cap="download"]').click()]);
    assert.match(dl.suggestedFilename(), /^录屏-\d{12,14}\.webm$/);

    const kept = await result();
    await idle();
    await page.locator('#capRec').click();
    await waitStatus(/^录制中 0:01/);
    await page.locator('#capAbort').click();
    await idle();
    assert.deepEqual(await result(), kept, 'the discarded recording replaces nothing');
    await page.evaluate(() => { delete navigator.mediaDevices.getUserMedia; MediaRecorder.isTypeSupported = typeSupported; });
  });

  it('stitches a window scrolled under a fixed header and footer into one tall JPEG', async () => {
    // The "window": a page of text lines that scrolls 4 pixels every 30 ms.
    await page.evaluate(() => {
      const W = 640;
      const H = 360;
      const c = document.createElement('canvas');
      c.width = W;
      c.height = H;
      const g = c.getContext('2d');
      const doc = document.createElement('canvas');
      doc.width = W;
      doc.height = 3000;
      const d = doc.getContext('2d');
      let seed = 5;
      const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
      d.fillStyle = '#fff';
      d.fillRect(0, 0, W, 3000);
      for (let y = 0; y < 3000; y += 22) {
        for (let x = 10 + rnd() * 30; x < W - 60;) {
          const w = 12 + rnd() * 70;
          const v = rnd() * 140 | 0;
          d.fillStyle = `rgb(${v},${v},${v})`;
          d.fillRect(x, y + 4, w, 12);
          x += w + 8 + rnd() * 12;
        }
      }
      let scroll = 0;
      const draw = () => {
        g.drawImage(doc, 0, scroll, W, H - 70, 0, 40, W, H - 70);
        g.fillStyle = '#2a3f80';
        g.fillRect(0, 0, W, 40);
        g.fillStyle = '#c05a28';
        g.fillRect(0, H - 30, W, 30);
        g.fillStyle = '#fff';
        for (let x = 0; x < W; x += 48) { g.fillRect(x, 14, 20, 12); g.fillRect(x + 10, H - 20, 20, 10); }
      };
      draw();
      navigator.mediaDevices.getDisplayMedia = async () => {
        const stream = c.captureStream(30);
        window.scrollWindow = stream;
        const timer = setInterval(() => {
          if (scroll < 2500) scroll += 4;
          draw();
        }, 30);
        stream.getVideoTracks()[0].addEventListener('ended', () => clearInterval(timer));
        return stream;
      };
    });
    await watchStatus();
    await page.locator('#capLong').click();
    assert.equal(await page.locator('#capDone').isVisible(), true);
    await waitStatus(/^长截屏中：已拼接 (7[3-9]\d|[89]\d\d|\d{4,}) 像素高/, 'over twice the window joined');
    // as the browser's "停止共享" does
    await page.evaluate(() => scrollWindow.getVideoTracks()[0].stop());
    await waitFor(async () => /^长截屏 · /.test(await info()), 'the long screenshot', 20000);
    await idle();
    await page.evaluate(() => { delete navigator.mediaDevices.getDisplayMedia; });

    const seen = await statusSeen();
    assert.equal(seen[0], '长截屏中：切到要截的窗口，用滚轮慢慢往下滚…');
    assert.ok(seen.includes('长截屏中：开始往下滚吧（滚完回到这里点“完成”）'), seen.join('\n'));
    assert.ok(!seen.some(s => s.startsWith('接不上了')), 'a slow scroll never loses its place');
    const joined = Number(/已拼接 (\d+) 像素高/.exec(seen.at(-1))[1]);
    const [w, h] = /^长截屏 · (\d+)×(\d+) · \d+(KB|\.\dMB)$/.exec(await info()).slice(1, 3).map(Number);
    assert.equal(w, 640);
    assert.ok(h >= joined + 30 && h <= joined + 45, `${h} rows for ${joined} joined and a footer`);
    assert.equal((await result()).type, 'image/jpeg');
    assert.equal(await page.locator('#capView img').evaluate(i => i.naturalHeight), h);
    // Header once at the top, footer once at the bottom, page text between.
    const bands = await page.locator('#capView img').evaluate(img => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      const px = y => Array.from(g.getImageData(40, y, 1, 1).data.slice(0, 3));
      let headerRows = 0;
      let footerRows = 0;
      for (let y = 0; y < c.height; y++) {
        const [r, gr, b] = px(y);
        if (Math.abs(r - 0x2a) < 24 && Math.abs(gr - 0x3f) < 24 && Math.abs(b - 0x80) < 24) headerRows++;
        if (Math.abs(r - 0xc0) < 24 && Math.abs(gr - 0x5a) < 24 && Math.abs(b - 0x28) < 24) footerRows++;
      }
      return { top: px(2), bottom: px(c.height - 3), headerRows, footerRows };
    });
    assert.ok(Math.abs(bands.headerRows - 40) <= 4, 'header rows: ' + bands.headerRows);
    assert.ok(Math.abs(bands.footerRows - 30) <= 4, 'footer rows: ' + bands.footerRows);
    assert.ok(Math.abs(bands.top[2] - 0x80) < 24 && Math.abs(bands.bottom[0] - 0xc0) < 24, JSON.stringify(bands));
  });

  for (const theme of ['light', 'dark']) {
    it(`looks right in the ${theme} theme at 1400 pixels`, async () => {
      await page.evaluate(t => { document.documentElement.setAttribute('data-theme', t); localStorage.setItem('theme', t); drawThemeButtons(); }, theme);
      await openTab(page, 'capture');
      await clearToasts(page);
      // the live area as it looks during a recording
      await page.locator('#capRec').click();
      await waitStatus(/^录制中 0:01/);
      await page.screenshot({ path: path.join(screenshotDir, `capture-${theme}-1400.png`), animations: 'disabled', fullPage: true });
      await page.locator('#capAbort').click();
      await idle();
      await page.screenshot({ path: path.join(screenshotDir, `capture-idle-${theme}-1400.png`), animations: 'disabled', fullPage: true });
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, 'no sideways scrolling');
      assert.deepEqual(browser.errors, []);
    });
  }
});
