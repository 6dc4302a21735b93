// A virtual X display for the desktop tests: Xvfb with a system-tray host,
// input through xdotool and screenshots through xwd, turned into PNG here.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { waitFor } from './harness.mjs';

export const desktopTools = ['Xvfb', 'xdotool', 'xwd', 'trayer'];

export function missingTools() {
  return desktopTools.filter(t => {
    try {
      execFileSync('sh', ['-c', 'command -v ' + t], { stdio: 'ignore' });
      return false;
    } catch {
      return true;
    }
  });
}

export class XDisplay {
  async start({ width = 1920, height = 1080 } = {}) {
    this.size = [width, height];
    for (let n = 90; n < 140; n++) {
      if (!fs.existsSync('/tmp/.X11-unix/X' + n) && !fs.existsSync('/tmp/.X' + n + '-lock')) {
        this.name = ':' + n;
        break;
      }
    }
    if (!this.name) throw new Error('no free X display number');
    this.children = [];
    this.spawn('Xvfb', [this.name, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp']);
    await waitFor(() => fs.existsSync('/tmp/.X11-unix/X' + this.name.slice(1)), 'Xvfb ' + this.name);
    await waitFor(() => { this.xdotool('getmouselocation'); return true; }, 'the display to answer');
    return this;
  }

  spawn(file, args, env = {}) {
    const child = spawn(file, args, { stdio: 'ignore', env: { ...process.env, DISPLAY: this.name, ...env } });
    child.exited = new Promise(resolve => child.once('exit', code => resolve(code)));
    this.children.push(child);
    return child;
  }

  // A tray host in the bottom-right corner, clear of windows opened at the top left;
  // trayIcon is the middle of its icon slot (icons line up at the right end).
  async startTray() {
    this.trayIcon = [this.size[0] - 12, this.size[1] - 12];
    this.spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel', '--width', '96',
      '--heighttype', 'pixel', '--height', '24', '--SetDockType', 'false', '--tint', '0x404040',
      '--transparent', 'false']);
    await waitFor(() => this.windows('--class', 'trayer').length > 0, 'the tray host');
  }

  xdotool(...args) {
    return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: this.name }, encoding: 'utf8' });
  }

  // Window ids matching an xdotool search (empty when none).
  windows(...search) {
    try {
      return this.xdotool('search', '--onlyvisible', ...search).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  click(x, y, button = 1) {
    this.xdotool('mousemove', String(x), String(y), 'click', String(button));
  }

  keys(...names) {
    this.xdotool('key', '--delay', '80', ...names);
  }

  // The whole screen as a PNG file.
  screenshot(file) {
    const xwd = execFileSync('xwd', ['-root', '-silent'], { env: { ...process.env, DISPLAY: this.name }, maxBuffer: 64 << 20 });
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, xwdToPng(xwd));
  }

  async dispose() {
    for (const c of this.children.reverse()) {
      if (c.exitCode === null) c.kill('SIGTERM');
      await c.exited;
    }
  }
}

// An xwd dump of a 24/32-bit TrueColor screen as PNG.
export function xwdToPng(buf) {
  const u32 = i => buf.readUInt32BE(i * 4);
  const headerSize = u32(0), width = u32(4), height = u32(5), byteOrder = u32(7);
  const bpp = u32(11), bytesPerLine = u32(12), ncolors = u32(19);
  const masks = [u32(14), u32(15), u32(16)];
  if (bpp !== 32 && bpp !== 24) throw new Error('xwd: only 24 or 32 bits per pixel are read, not ' + bpp);
  const bytes = bpp / 8;
  const pixel = at => {
    let p = 0;
    for (let i = 0; i < bytes; i++) p = byteOrder === 0 ? p | (buf[at + i] << (8 * i)) : (p << 8) | buf[at + i];
    return p >>> 0;
  };
  const shift = m => { let s = 0; while (m && !(m & 1)) { m >>>= 1; s++; } return s; };
  const shifts = masks.map(shift);
  const data = headerSize + ncolors * 12;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = data + y * bytesPerLine;
    const out = y * (width * 3 + 1);
    raw[out] = 0;
    for (let x = 0; x < width; x++) {
      const p = pixel(row + x * bytes);
      for (let c = 0; c < 3; c++) raw[out + 1 + x * 3 + c] = ((p & masks[c]) >>> shifts[c]) & 0xff;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; // 8 bits, RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(body.length);
  const typed = Buffer.concat([Buffer.from(type, 'ascii'), body]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(typed));
  return Buffer.concat([len, typed, crc]);
}
