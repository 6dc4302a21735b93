// The Windows build under Wine on a virtual display: the program with its tray window, a second
// start, the quit message, and the installer's install, update and uninstall.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, repoDir, screenshotDir, Sim, tempDir, waitFor } from './harness.mjs';
import { missingTools, XDisplay } from './xdisplay.mjs';

const winBuild = path.resolve(process.env.VT_WIN_BUILD_DIR || path.join(repoDir, 'build-win'));
const programExe = path.join(winBuild, 'Vantorel.exe');
const setupExe = path.join(winBuild, 'setup.exe');
const toolExe = path.join(winBuild, 'tests', 'vt_wintool.exe');
const wineRun = path.join(repoDir, 'cmake', 'wine-run');

function whyNot() {
  const missing = [programExe, setupExe, toolExe].filter(f => !fs.existsSync(f));
  if (missing.length) return 'the Windows build is missing: ' + missing.join(', ');
  const tools = missingTools();
  try {
    execFileSync('sh', ['-c', 'command -v wine64 || test -x /usr/lib/wine/wine64'], { stdio: 'ignore' });
  } catch {
    tools.push('wine');
  }
  return tools.length ? 'missing: ' + tools.join(', ') : false;
}
const skip = whyNot();

// One Wine prefix for the file, with a home of its own so that nothing reaches the real desktop.
class Wine {
  async start(display) {
    this.root = tempDir('vt-wine-');
    this.home = path.join(this.root, 'home');
    fs.mkdirSync(this.home);
    this.env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      WINEPREFIX: path.join(this.root, 'prefix'),
      WINEDEBUG: '-all',
      // No Mono or Gecko installers, no menu entries written into the Linux desktop.
      WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d',
      // File names cross to Linux in the locale's character set: a UTF-8 one keeps Chinese names whole.
      LANG: 'C.UTF-8',
      DISPLAY: display.name,
    };
    this.run(['wineboot', '-i']);
    // Menus use a font without Chinese here (Windows has one with it): replace it by a CJK font.
    for (const font of ['Tahoma', 'MS Shell Dlg', 'MS Shell Dlg 2']) {
      this.run(['reg', 'add', 'HKCU\\Software\\Wine\\Fonts\\Replacements', '/v', font, '/d', 'Noto Sans CJK SC', '/f']);
    }
    const user = fs.readdirSync(path.join(this.env.WINEPREFIX, 'drive_c', 'users')).find(u => u !== 'Public');
    this.profile = path.join(this.env.WINEPREFIX, 'drive_c', 'users', user);
    this.local = path.join(this.profile, 'AppData', 'Local');
    return this;
  }

  // Runs a program to its end; returns its exit code.
  run(args, { cwd, timeout = 120000 } = {}) {
    try {
      execFileSync(wineRun, args, { cwd, env: this.env, stdio: 'ignore', timeout });
      return 0;
    } catch (e) {
      if (e.status === null) throw e;
      return e.status;
    }
  }

  // Starts a program without waiting; its output goes to files in dir.
  spawn(args, dir) {
    const child = spawn(wineRun, args, {
      cwd: dir,
      env: this.env,
      stdio: ['ignore', fs.openSync(path.join(dir, 'stdout.log'), 'a'), fs.openSync(path.join(dir, 'stderr.log'), 'a')],
    });
    child.exited = new Promise(resolve => child.once('exit', code => resolve(code)));
    return child;
  }

  regQuery(key) {
    try {
      return execFileSync(wineRun, ['reg', 'query', key], { env: this.env, encoding: 'utf8' });
    } catch {
      return null;
    }
  }

  dispose() {
    try {
      execFileSync(wineRun, ['wineboot', '-k'], { env: this.env, stdio: 'ignore', timeout: 30000 });
    } catch {}
    try {
      execFileSync('wineserver', ['-k'], { env: this.env, stdio: 'ignore', timeout: 30000 });
    } catch {}
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

const readOr = (file, fallback = '') => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
};

describe('the Windows build under Wine', { skip }, () => {
  let display, wine;

  before(async () => {
    display = await new XDisplay().start({ width: 1280, height: 800 });
    await display.startTray();
    wine = await new Wine().start(display);
  });

  after(async () => {
    wine?.dispose();
    await display?.dispose();
  });

  test('one instance with its tray window: a second start shows the panel, the quit message saves the statistics', async () => {
    const sim = await new Sim(['30001:甲号']).start();
    const root = tempDir('vt-winprog-');
    let program;
    try {
      fs.copyFileSync(programExe, path.join(root, 'Vantorel.exe'));
      const port = await freePort();
      const url = 'http://127.0.0.1:' + port;
      fs.writeFileSync(path.join(root, 'config.json'), JSON.stringify({
        accounts: [{ id: 'a1', name: '甲', url: sim.url(30001) }],
        panel: { host: '127.0.0.1', port, password: 'panel-pass-1', apiToken: 'tok' },
      }));
      fs.mkdirSync(path.join(root, 'data'));
      fs.writeFileSync(path.join(root, 'data', 'settings-a1.json'), JSON.stringify({
        managedGroups: [100001],
        rules: [{ id: 'r1', enabled: true, type: 'reply', match: 'contains', keyword: '收工', reply: '辛苦' }],
      }));
      // The browser the program looks for last: the user's own Chrome, here the stand-in that notes its starts.
      const browserDir = path.join(wine.local, 'Google', 'Chrome', 'Application');
      fs.mkdirSync(browserDir, { recursive: true });
      fs.copyFileSync(toolExe, path.join(browserDir, 'chrome.exe'));
      const starts = () => readOr(path.join(browserDir, 'started.txt')).split(/\r?\n/).filter(Boolean);

      program = wine.spawn([path.join(root, 'Vantorel.exe'), '/background'], root);
      const log = () => readOr(path.join(root, 'stdout.log')) + readOr(path.join(root, 'stderr.log'));
      await waitFor(async () => {
        if (program.exitCode !== null) throw new Error('the program ended early:\n' + log());
        const r = await fetch(url + '/api/accounts', { headers: { Authorization: 'Bearer tok' } });
        return r.status === 200 && (await r.text()).includes('"nickname":"甲号"');
      }, 'the panel to show the connected account', 90000);
      assert.deepEqual(starts(), [], 'a background start opens no window');

      for (const message of ['聊天', '聊天', '收工了']) {
        await sim.call('POST', '/push/group_message', { group_id: 100001, user_id: 200003, message });
      }
      // The reply to the last message means the ones before it were counted.
      await waitFor(async () => (await sim.call('GET', '/actions?action=send_group_msg')).actions.some(a =>
        JSON.stringify(a.params).includes('辛苦')), 'the keyword reply');

      // A second start finds the first through its window, asks it to show the panel and ends.
      assert.equal(wine.run([path.join(root, 'Vantorel.exe')], { cwd: root }), 0);
      await waitFor(() => starts().length === 1, 'the panel window to be asked for', 30000);
      const args = starts()[0].split('\t');
      assert.match(args[0], new RegExp('^--app=' + url + '/go\\?k=[\\w-]+$'));
      assert.match(args[1], /^--user-data-dir=Z:\\.*\\data\\window$/);
      assert.deepEqual(args.slice(2), ['--window-size=1360,880', '--lang=zh-CN', '--no-first-run',
        '--no-default-browser-check', '--disable-sync',
        '--disable-features=Translate,TranslateUI,msEdgeTranslate,msEdgeShoppingUI,msEdgeCollections']);
      assert.equal(program.exitCode, null, 'the first instance runs on');

      // The tray icon's menu, looked at.
      display.click(...display.trayIcon, 3);
      await new Promise(r => setTimeout(r, 1500));
      display.screenshot(path.join(screenshotDir, 'windows-tray-menu.png'));
      display.keys('Escape');

      // The installer's quit request, as another process sends it.
      assert.equal(wine.run([toolExe, 'post', 'ZEVKTrayWnd', '32771']), 0);
      assert.equal(await program.exited, 0, log());
      assert.ok(!log().includes('失败'), log());
      const saved = JSON.parse(fs.readFileSync(path.join(root, 'data', 'activity-a1.json'), 'utf8'));
      const days = Object.values(saved.days);
      assert.equal(days.length, 1);
      assert.equal(days[0]['100001'].msgs, 3);
      assert.notEqual(wine.run([toolExe, 'post', 'ZEVKTrayWnd', '32770']), 0, 'the window went with the program');
    } finally {
      if (program && program.exitCode === null) {
        wine.run([toolExe, 'post', 'ZEVKTrayWnd', '32771']);
        await Promise.race([program.exited, new Promise(r => setTimeout(r, 10000))]);
        program.kill('SIGKILL');
      }
      await sim.dispose();
      fs.rmSync(root, { recursive: true, force: true });
    }
  });

  test('the installer: install, update and uninstall without a window; its question box', async () => {
    const dir = path.join(wine.local, 'Programs', 'Vantorel');
    const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVK';
    const desktopLink = path.join(wine.profile, 'Desktop', 'Vantorel.lnk');
    const menuDir = path.join(wine.profile, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs',
      'Vantorel');

    // Asked first; No leaves everything as it was.
    const asking = wine.spawn([setupExe], wine.root);
    // xdotool matches titles as Latin-1: find the box by its ASCII part, check the rest by its name.
    const box = () => display.windows('--name', 'Vantorel').find(w => display.xdotool('getwindowname', w).includes('安装程序'));
    await waitFor(box, 'the question box', 60000);
    display.screenshot(path.join(screenshotDir, 'windows-setup-question.png'));
    display.xdotool('key', '--window', box(), 'n');
    assert.equal(await asking.exited, 0);
    assert.ok(!fs.existsSync(dir));

    for (const round of ['install', 'update']) {
      assert.equal(wine.run([setupExe, '/S']), 0, round);
      assert.deepEqual(fs.readFileSync(path.join(dir, 'Vantorel.exe')), fs.readFileSync(programExe), round);
      const ico = fs.readFileSync(path.join(dir, 'app.ico'));
      assert.deepEqual([...ico.subarray(0, 4)], [0, 0, 1, 0], 'an icon file');
      assert.ok(fs.existsSync(path.join(dir, 'uninstall.exe')));
      assert.ok(fs.existsSync(desktopLink), round);
      assert.ok(fs.existsSync(path.join(menuDir, 'Vantorel.lnk')), round);
      assert.ok(fs.existsSync(path.join(menuDir, '卸载 Vantorel.lnk')), round);
      const values = wine.regQuery(uninstallKey);
      assert.ok(values, round);
      for (const want of ['DisplayName', 'Vantorel', 'DisplayVersion', '1.0.0', 'InstallLocation', 'UninstallString',
        'uninstall.exe', 'NoModify', 'NoRepair']) {
        assert.ok(values.includes(want), `${round}: ${want} in\n${values}`);
      }
      // A silent install never switches the start at log-on on.
      assert.ok(!(wine.regQuery('HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run') || '').includes('ZEVK'));
    }

    assert.equal(wine.run([path.join(dir, 'uninstall.exe'), '/S'], { cwd: wine.root }), 0);
    assert.equal(wine.regQuery(uninstallKey), null);
    assert.ok(!fs.existsSync(desktopLink));
    assert.ok(!fs.existsSync(menuDir));
    assert.ok(!fs.existsSync(path.join(dir, 'Vantorel.exe')));
    // The uninstaller itself and the then empty folder go a moment after it ended.
    await waitFor(() => !fs.existsSync(dir), 'the install folder to be removed', 30000);
  });
});
