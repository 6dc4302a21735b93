// The page frame: navigation, the rule for a panel without accounts, themes,
// picture insertion and the small parsers every page relies on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, openBrowser, login, toasts } from './harness.mjs';
import { needs } from './panel-pages.mjs';

// The system and blacklist pages load from routes that may not be built yet;
// until they are, their "not found" toasts are the pages' own, not the shell's.
const PENDING = needs('GET /api/config/accounts', 'GET /api/app', 'GET /api/global', 'GET /api/ai', 'GET /api/blacklist');
const complaints = list => (PENDING ? list.filter(t => t.text !== 'not found') : list);

const PAGES = [
  ['overview', '概览', '', '所有账号的运行情况一目了然'],
  ['groups', '群列表', '群管理', '打开“托管”后，这个群才会执行自动回复、防护、入群审核等功能'],
  ['members', '成员管理', '群管理', '查看成员、批量禁言 / 移出 / 改名片'],
  ['rules', '关键词规则', '群管理', '关键词自动回复和违规词处理'],
  ['protect', '防护', '群管理', '广告、刷屏、新人发链接拦截，群名片规范'],
  ['join', '入群管理', '群管理', '入群欢迎和加群申请自动审核'],
  ['blacklist', '黑名单', '群管理', '所有账号共用，拉黑后自动拒绝和移出'],
  ['broadcast', '群通知', '营销拓客', '向托管群发通知，可带图片、视频或群文件，支持 AI 写和定时'],
  ['live', '直播提醒', '营销拓客', '开播前自动提醒，可 @全体成员'],
  ['leads', '商机提醒', '营销拓客', '群里有人提到关键词时私信通知你'],
  ['remind', '定时私信', '营销拓客', '生日、纪念日自动私信，支持农历'],
  ['library', '素材库', '内容工具', '常用文案、截图、录屏长期保存，随时取用'],
  ['capture', '截屏录屏', '内容工具', '截屏、自动拼接长截屏、录屏讲解，一键发到群'],
  ['stats', '统计', '系统', '托管群的发言和进退群统计'],
  ['system', '系统', '系统', 'AI、掉线提醒、备份等'],
];

async function heading(page) {
  return {
    title: await page.locator('#pageTitle').textContent(),
    sub: await page.locator('#pageSub').textContent(),
    active: await page.$$eval('#nav .nav-item.active', els => els.map(e => e.dataset.go)),
    shown: await page.$$eval('.pages > .page:not([hidden])', els => els.map(e => e.id)),
  };
}

describe('panel with accounts', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({
      accounts: [
        { id: 'a1', name: '<img src=x onerror="window.__xss=1">', url: 'ws://127.0.0.1:1/"><b>x' },
        { id: 'b2', name: '乙', url: 'ws://127.0.0.1:2' },
      ],
    }).start();
    browser = await openBrowser();
    await login(browser.page, program);
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  it('lists the fifteen pages under their headings and opens each with its title and subtitle', async () => {
    const { page } = browser;
    const nav = await page.$$eval('#nav > *', els => els.map(e => e.classList.contains('nav-head')
      ? 'head:' + e.textContent : e.dataset.go + ':' + e.textContent));
    const expected = [];
    let head = '';
    for (const [key, label, h] of PAGES) {
      if (h && h !== head) expected.push('head:' + h);
      head = h;
      expected.push(key + ':' + label);
    }
    assert.deepEqual(nav, expected);

    for (const [key, label, , sub] of PAGES) {
      await page.locator(`#nav [data-go="${key}"]`).click();
      assert.deepEqual(await heading(page), { title: label, sub, active: [key], shown: ['page-' + key] }, key);
    }
    assert.deepEqual(complaints(await toasts(page)), [], 'with an account every page opens without complaint');
  });

  it('opens a page from any element that names it', async () => {
    const { page } = browser;
    // the system page draws itself when shown, so the element goes in after that
    await page.locator('#nav [data-go="system"]').click();
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'quick';
      b.dataset.go = 'live';
      b.innerHTML = '<span>设开播提醒</span>';
      document.querySelector('#page-system').append(b);
    });
    await page.locator('#quick span').click();
    assert.equal((await heading(page)).title, '直播提醒');
  });

  it('writes account names and addresses into the page as text', async () => {
    const { page } = browser;
    const first = page.locator('#accList .acc').first();
    assert.equal(await first.locator('b').textContent(), '<img src=x onerror="window.__xss=1">');
    assert.equal(await first.locator('.avatar').evaluate(e => e.firstChild.textContent), '<');
    assert.equal(await first.getAttribute('title'), 'ws://127.0.0.1:1/"><b>x');
    assert.equal(await page.locator('#chips .chip.bad').getAttribute('title'), 'ws://127.0.0.1:1/"><b>x');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.evaluate(() => esc(`<a href="x">&'`)), '&lt;a href=&quot;x&quot;&gt;&amp;&#39;');
  });

  it('shows the current account in the top bar chips', async () => {
    const { page } = browser;
    const chips = await page.$$eval('#chips .chip', els => els.map(e => e.textContent));
    assert.deepEqual(chips, ['未连接', 'QQ-', '托管群0', '今日群通知0']);
  });

  it('remembers the theme across reloads, from the top bar and from the login screen', async () => {
    const { page } = browser;
    const theme = () => page.getAttribute('html', 'data-theme');
    const start = await theme();
    assert.ok(start === 'light' || start === 'dark');
    const other = start === 'light' ? 'dark' : 'light';

    await page.locator('.top [data-theme-toggle]').click();
    assert.equal(await theme(), other);
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, other === 'dark' ? 'rgb(15, 20, 32)' : 'rgb(243, 245, 249)');
    await page.reload();
    await page.locator('#app').waitFor({ state: 'visible' });
    assert.equal(await theme(), other);

    await page.evaluate(() => showLogin());
    await page.locator('#login [data-theme-toggle]').click();
    assert.equal(await theme(), start);
    await page.reload();
    assert.equal(await theme(), start);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), start);
  });

  it('parses QQ lists, line lists and numbers', async () => {
    const { page } = browser;
    const cases = [
      ['12345 67890', [12345, 67890]],
      ['111,222，333;444；555', [111, 222, 333, 444, 555]],
      ['  10001 ,， ；20002\n30003\t40004  ', [10001, 20002, 30003, 40004]],
      ['123abc 456 -7 8.5 0 00 0042 qq', [456, 42]],
      ['', []],
      ['，；, ;', []],
      ['2852199999', [2852199999]],
    ];
    for (const [text, want] of cases) {
      assert.deepEqual(await page.evaluate(t => qqList(t), text), want, JSON.stringify(text));
    }
    assert.deepEqual(await page.evaluate(() => lines(' a.com \r\n\n  b.cn\r\n   \nc ')), ['a.com', 'b.cn', 'c']);
    assert.deepEqual(await page.evaluate(() => ['', ' 42 ', 'x', '3.5', '-2', null].map(num)), [0, 42, 0, 3.5, -2, 0]);
    assert.equal(await page.evaluate(() => { const i = document.createElement('input'); i.value = '17'; return num(i); }), 17);
    assert.equal(await page.evaluate(() => fmtTime(0)), '-');
    // 2024-05-20 13:05:09 in Shanghai
    assert.equal(await page.evaluate(() => fmtTime(1716181509)), '2024/5/20 13:05:09');
  });
});

describe('picture insertion', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({ accounts: [{ id: 'a1', name: '甲', url: 'ws://127.0.0.1:1' }] }).start();
    browser = await openBrowser();
    await login(browser.page, program);
    await browser.page.evaluate(() => {
      const box = document.createElement('div');
      box.innerHTML = '<textarea id="txt"></textarea><button type="button" data-pic>插入图片</button>' +
        '<button type="button" id="named" data-pic="txt">插入图片</button>';
      // Beside the pages, not inside one: the overview is drawn again whenever an account's status
      // changes (this one never connects), which would take the box away mid-test.
      document.querySelector('#page-overview').after(box);
      window.__changes = 0;
      document.querySelector('#txt').addEventListener('input', () => window.__changes++);
    });
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  // Types into the dialog and confirms (or cancels); yields the text box afterwards.
  async function insert(answer, { before = '', start = 0, end = 0, cancel = false, button = '[data-pic=""]' } = {}) {
    const { page } = browser;
    await page.evaluate(([v, a, b]) => {
      const t = document.querySelector('#txt');
      t.value = v;
      t.setSelectionRange(a, b);
    }, [before, start, end]);
    await page.locator(button).click();
    const dialog = page.locator('.modal');
    await dialog.waitFor();
    assert.equal(await dialog.locator('h3').textContent(), '插入图片');
    assert.equal(await dialog.locator('.hint').textContent(),
      '填图片网址（https://...）或本机文件路径（如 D:\\图片\\a.png）。本机路径要求 NapCat 和面板在同一台电脑。');
    assert.equal(await dialog.locator('textarea').getAttribute('rows'), '2');
    await dialog.locator('textarea').fill(answer);
    await dialog.locator(cancel ? 'text=取消' : 'text=确定').click();
    await dialog.waitFor({ state: 'detached' });
    return page.inputValue('#txt');
  }

  it('turns drive paths into file addresses and escapes the source', async () => {
    const cases = [
      ['D:\\图片\\a.png', '[CQ:image,file=file:///D:/图片/a.png]'],
      ['  "C:\\Users\\me\\My Pics\\b.jpg"  ', '[CQ:image,file=file:///C:/Users/me/My Pics/b.jpg]'],
      ['e:/shots/c.png', '[CQ:image,file=file:///e:/shots/c.png]'],
      ['https://img.example.com/a.png?w=1&h=2', '[CQ:image,file=https://img.example.com/a.png?w=1&amp;h=2]'],
      ['https://x.test/[1],[2].png', '[CQ:image,file=https://x.test/&#91;1&#93;&#44;&#91;2&#93;.png]'],
      ['/home/me/d.png', '[CQ:image,file=/home/me/d.png]'],
      ['D:file.png', '[CQ:image,file=D:file.png]'],
    ];
    for (const [typed, want] of cases) {
      assert.equal(await insert(typed), want, typed);
    }
  });

  it('inserts at the cursor, replacing the selection, and signals the change', async () => {
    const { page } = browser;
    const before = await page.evaluate(() => window.__changes);
    assert.equal(await insert('https://a.test/p.png', { before: 'hello world', start: 6, end: 11 }),
      'hello [CQ:image,file=https://a.test/p.png]');
    assert.equal(await page.evaluate(() => window.__changes), before + 1);
    assert.equal(await page.evaluate(() => document.querySelector('#txt').selectionStart),
      'hello [CQ:image,file=https://a.test/p.png]'.length, 'the cursor stands after the insertion');
    assert.equal(await insert('https://a.test/q.png', { before: 'ab', start: 1, end: 1, button: '#named' }),
      'a[CQ:image,file=https://a.test/q.png]b');
  });

  it('does nothing for an empty answer or a cancelled dialog', async () => {
    const { page } = browser;
    const before = await page.evaluate(() => window.__changes);
    assert.equal(await insert('', { before: 'keep' }), 'keep');
    assert.equal(await insert('   ', { before: 'keep' }), 'keep');
    assert.equal(await insert('D:\\a.png', { before: 'keep', cancel: true }), 'keep');
    assert.equal(await page.evaluate(() => window.__changes), before);
  });
});

describe('panel without accounts', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({ accounts: [] }).start();
    browser = await openBrowser();
    await login(browser.page, program);
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  it('opens only the overview, system and blacklist pages', async () => {
    const { page } = browser;
    assert.deepEqual(await page.$$eval('#accList .acc', e => e.length), 0);
    assert.equal(await page.evaluate(() => state.cur), '');
    assert.equal(await page.locator('#chips').innerHTML(), '');
    assert.equal((await heading(page)).title, '概览');

    for (const [key, label] of PAGES) {
      await page.evaluate(() => { document.querySelector('#toasts').innerHTML = ''; });
      await page.locator(`#nav [data-go="${key}"]`).click();
      const h = await heading(page);
      if (['overview', 'system', 'blacklist'].includes(key)) {
        assert.equal(h.title, label, key);
        assert.deepEqual(complaints(await toasts(page)), [], key);
      } else {
        assert.deepEqual(h, { title: '系统', sub: 'AI、掉线提醒、备份等', active: ['system'], shown: ['page-system'] }, key);
        assert.deepEqual(complaints(await toasts(page)), [{ text: '还没有 QQ 账号，先在“系统”页添加', bad: true }], key);
      }
    }
  });

  it('saves nothing without a current account', async () => {
    const { page } = browser;
    const requests = [];
    page.on('request', r => { if (r.url().includes('/settings')) requests.push(r.url()); });
    assert.equal(await page.evaluate(() => saveSettings({ managedGroups: [1] }).then(s => s === undefined)), true);
    assert.deepEqual(requests, []);
  });
});
