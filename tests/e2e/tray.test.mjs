// The tray icon on a real X display: its menu, the start-at-log-on mark and the
// quit question, with a screenshot of each step kept in screenshots/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Program, chromiumPath, screenshotDir, waitFor } from './harness.mjs';
import { XDisplay, missingTools } from './xdisplay.mjs';

const missing = missingTools();

test('tray menu, start at log-on and the quit question', { skip: missing.length ? 'missing ' + missing.join(', ') : false }, async t => {
  const x = await new XDisplay().start();
  t.after(() => x.dispose());
  await x.startTray();
  const program = new Program();
  t.after(() => program.dispose());
  program.env.DISPLAY = x.name;
  await program.start();
  const entry = path.join(program.env.XDG_CONFIG_HOME, 'autostart', 'ZEVK.desktop');
  const shot = name => x.screenshot(path.join(screenshotDir, name + '.png'));
  const popups = () => x.windows('--class', 'vantorel').length;
  // The quit question: the program's one window of its size class with the program's title.
  const question = () => x.windows('--class', 'vantorel').find(w => {
    const g = x.xdotool('getwindowgeometry', w);
    return /Geometry: (\d+)x/.test(g) && Number(g.match(/Geometry: (\d+)x/)[1]) > 300;
  });
  // No window manager gives the question the keyboard: its buttons are clicked, 否 left and 是 right.
  const answer = yes => {
    const w = question();
    const g = x.xdotool('getwindowgeometry', w);
    const [, px, py] = g.match(/Position: (\d+),(\d+)/).map(Number);
    const [, gw, gh] = g.match(/Geometry: (\d+)x(\d+)/).map(Number);
    x.click(px + Math.round(gw * (yes ? 0.75 : 0.25)), py + gh - 14);
  };

  // The icon is embedded in the host once the program's toolkit has started.
  await waitFor(() => x.windows('--name', '运行中').length > 0, 'the tray icon');
  shot('tray-icon');

  const openMenu = async () => {
    const before = popups();
    x.click(...x.trayIcon, 3);
    await waitFor(() => popups() > before, 'the tray menu');
  };

  await openMenu();
  shot('tray-menu');
  // 打开面板, 开机自动启动, separator, 退出: the second entry switches the start at log-on.
  x.keys('Down', 'Down', 'Return');
  await waitFor(() => fs.existsSync(entry), 'the autostart entry');
  assert.match(fs.readFileSync(entry, 'utf8'), /\/background/);

  await openMenu();
  shot('tray-menu-autostart-on');
  x.keys('Down', 'Down', 'Return');
  await waitFor(() => !fs.existsSync(entry), 'the autostart entry to go');

  // Quit, answered No: the program keeps serving.
  await openMenu();
  x.keys('Up', 'Return');
  await waitFor(question, 'the quit question');
  shot('tray-quit-question');
  answer(false);
  await waitFor(() => !question(), 'the question to close');
  const alive = await fetch(program.url + '/');
  assert.equal(alive.status, 200);
  assert.equal(program.child.exitCode, null);

  // Quit, answered Yes (the default button): an orderly end with 0.
  await openMenu();
  x.keys('Up', 'Return');
  await waitFor(question, 'the quit question');
  answer(true);
  const end = await program.child.exited;
  assert.deepEqual(end, { code: 0, signal: null }, program.log());
});

// The panel's window: opened once in an app window of the browser, brought forward
// (not opened again) when asked a second time.
test('the panel window opens once and is brought forward after', { skip: missing.length ? 'missing ' + missing.join(', ') : false }, async t => {
  const x = await new XDisplay().start();
  t.after(() => x.dispose());
  await x.startTray();
  // The browser as found on PATH, counting its starts (root needs no sandbox).
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-browser-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const starts = path.join(bin, 'starts.log');
  fs.writeFileSync(path.join(bin, 'chromium'),
    `#!/bin/sh\necho $$ >> '${starts}'\nexec ${chromiumPath} --no-sandbox --disable-gpu "$@"\n`, { mode: 0o755 });
  const program = new Program();
  t.after(() => program.dispose());
  // The browser outlives the program (it is the user's window): end it before its profile folder goes.
  const endBrowser = async () => {
    if (!fs.existsSync(starts)) return;
    for (const pid of fs.readFileSync(starts, 'utf8').split('\n').filter(Boolean).map(Number)) {
      try { process.kill(pid, 'SIGTERM'); } catch { continue; }
      await waitFor(() => { try { process.kill(pid, 0); return false; } catch { return true; } }, 'the browser to end');
    }
  };
  t.after(endBrowser);
  program.env.DISPLAY = x.name;
  program.env.PATH = bin + ':' + process.env.PATH;
  await program.start();
  await waitFor(() => x.windows('--name', '运行中').length > 0, 'the tray icon');

  const menuEntry = async keys => {
    const before = x.windows('--class', 'vantorel').length;
    x.click(...x.trayIcon, 3);
    await waitFor(() => x.windows('--class', 'vantorel').length > before, 'the tray menu');
    x.keys(...keys);
  };
  const panelWindows = () => x.windows('--name', 'Vantorel').filter(w => !x.windows('--class', 'vantorel').includes(w));

  await menuEntry(['Down', 'Return']); // 打开面板
  await waitFor(() => panelWindows().length > 0, 'the panel window', 60000);
  const profile = path.join(program.root, 'data', 'window');
  assert.ok(fs.existsSync(profile), 'the window keeps its profile in data/window');
  await new Promise(r => setTimeout(r, 1500)); // let the page paint for the screenshot
  x.screenshot(path.join(screenshotDir, 'panel-window.png'));

  await menuEntry(['Down', 'Return']);
  // A menu opened after it means the request before it has been dealt with.
  await menuEntry(['Escape']);
  assert.equal(fs.readFileSync(starts, 'utf8').trim().split('\n').length, 1, 'the browser was started once');
  assert.equal(panelWindows().length, 1);
  await endBrowser();
});
