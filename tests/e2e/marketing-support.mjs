// Pieces shared by the browser tests of the marketing pages (broadcast, timed
// tasks, reminders, statistics, overview, library, live events, leads).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { waitFor } from './harness.mjs';

// Dates computed here must fall on the days the program and the browser see.
process.env.TZ ||= 'Asia/Shanghai';

// A chat-completions service on the loopback interface. Every request is
// recorded; the answer is the text given by reply(request body).
export async function startFakeAI(reply) {
  const requests = [];
  let gate = null;
  const server = http.createServer((rq, rs) => {
    let body = '';
    rq.on('data', c => { body += c; });
    rq.on('end', async () => {
      if (gate) await gate;
      let parsed = null;
      try { parsed = JSON.parse(body); } catch { /* recorded as null */ }
      requests.push({ url: rq.url, auth: rq.headers.authorization, body: parsed });
      rs.writeHead(200, { 'Content-Type': 'application/json' });
      rs.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: reply(parsed) } }] }));
    });
  });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  return {
    requests,
    baseURL: 'http://127.0.0.1:' + server.address().port + '/v1',
    // Holds every answer until the returned function is called.
    hold() {
      let release;
      gate = new Promise(r => { release = r; });
      return () => { gate = null; release(); };
    },
    close: () => new Promise(r => server.close(r)),
  };
}

// The AI settings written into the program's global.json before it starts
// (a plain key is read and sealed at the next save).
export function seedAI(program, baseURL) {
  fs.writeFileSync(path.join(program.root, 'data', 'global.json'), JSON.stringify({
    ai: { baseURL, apiKey: 'test-key-1234', model: 'test-model', persona: '', maxLen: 300 },
  }, null, 2));
}

export function seedFile(program, name, value) {
  fs.writeFileSync(path.join(program.root, 'data', name), JSON.stringify(value, null, 2));
}

// A small valid PNG of one colour.
export function makePNG(w = 4, h = 3, rgb = [59, 108, 246]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = buf => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8-bit RGB
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Buffer.from([0, ...Array.from({ length: w }, () => rgb).flat()]));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Uploads a file the way screen capture does and yields the route's answer.
export async function upload(page, bytes, type = 'image/png') {
  return page.evaluate(async ([b64, t]) => {
    const bin = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
    const r = await fetch('/api/media', { method: 'POST', headers: { 'Content-Type': t }, body: bin });
    return r.json();
  }, [Buffer.from(bytes).toString('base64'), type]);
}

// Answers the next native confirm with yes or no and yields its message.
export function nextConfirm(page, yes = true) {
  return new Promise(resolve => {
    page.once('dialog', async d => {
      const msg = d.message();
      if (yes) await d.accept(); else await d.dismiss();
      resolve(msg);
    });
  });
}

// The open text dialog of the shell: title, hint and value; then closes it.
export async function readDialog(page, button = 'cancel') {
  const modal = page.locator('.modal-wrap .modal').last();
  await modal.waitFor();
  const out = {
    title: await modal.locator('h3').textContent(),
    hint: (await modal.locator('.hint').count()) ? await modal.locator('.hint').textContent() : '',
    value: await modal.locator('.modal-input').inputValue(),
    rows: await modal.locator('.modal-input').evaluate(e => (e.tagName === 'TEXTAREA' ? e.rows : 1)),
  };
  if (button) await modal.locator(`[data-act="${button}"]`).click();
  return out;
}

export async function answerDialog(page, text) {
  const modal = page.locator('.modal-wrap .modal').last();
  await modal.waitFor();
  await modal.locator('.modal-input').fill(text);
  await modal.locator('[data-act="ok"]').click();
}

export async function clearToasts(page) {
  await page.evaluate(() => { document.querySelector('#toasts').innerHTML = ''; });
}

// Waits for a toast with this text and yields whether it is an error toast.
export async function toastSeen(page, text) {
  return waitFor(() => page.$$eval('#toasts .toast', (els, t) => {
    const e = els.find(x => x.textContent === t);
    return e ? { bad: e.classList.contains('bad') } : null;
  }, text), 'the toast ' + text);
}

// Counts the page's requests by method and path (query included), from now on.
export function countRequests(page) {
  const seen = [];
  const on = r => {
    const u = new URL(r.url());
    seen.push({ method: r.method(), path: u.pathname + u.search, body: r.postData() });
  };
  page.on('request', on);
  return {
    seen,
    count: (method, p) => seen.filter(x => x.method === method && x.path === p).length,
    stop: () => page.off('request', on),
  };
}

export async function openTab(page, key) {
  await page.evaluate(k => go(k), key);
  await page.locator('#page-' + key).waitFor({ state: 'visible' });
}

// Local "YYYY-MM-DD" of a Date, as the program keys days.
export function dayKey(d) {
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}
