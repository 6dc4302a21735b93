// The overview ("概览"): greeting, the start card without accounts, the tiles,
// account cards, "接下来" over live events and reminders of every account, and
// the newest leads. Dates are computed from the same clock as the program's.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import lunarJs from 'lunar-javascript';
import { Program, Sim, openBrowser, login, waitFor } from './harness.mjs';
import { dayKey, openTab, seedFile } from './marketing-support.mjs';

const { Solar } = lunarJs;
const p2 = n => String(n).padStart(2, '0');
const startText = d => `${dayKey(d)} ${p2(d.getHours())}:${p2(d.getMinutes())}`;
const mmdd = d => `${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
const plusDays = (d, n, h = d.getHours(), m = d.getMinutes()) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, h, m);

describe('overview without accounts', () => {
  let program;
  let browser;

  before(async () => {
    program = await new Program({ accounts: [] }).start();
    browser = await openBrowser({ width: 1400 });
    await login(browser.page, program);
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  it('shows the greeting and the start card, whose button opens the system page', async () => {
    const { page } = browser;
    await page.locator('.ov-start').waitFor();
    assert.equal(await page.locator('.ov-start h3').textContent(), '欢迎使用，先添加你的 QQ 账号');
    assert.deepEqual(await page.locator('.ov-start li').allTextContents(), [
      '在 NapCat 里登录要管理的 QQ，并开启“正向 WebSocket”（OneBot v11）',
      '点下面的按钮，把 NapCat 给出的地址（如 ws://127.0.0.1:3001）和 token 填进去',
      '保存后程序自动重启，账号就连上了',
    ]);
    assert.equal(await page.locator('.tiles').count(), 0);
    assert.deepEqual(await page.locator('.ov-hello button').allTextContents(), ['发群通知', '设开播提醒', '截屏录屏']);
    await page.locator('.ov-start button').click();
    assert.equal(await page.evaluate(() => state.tab), 'system');
  });

  it('greets by the hour and names the date', async () => {
    const { page } = browser;
    const cases = [[0, '夜深了'], [5, '夜深了'], [6, '早上好'], [10, '早上好'], [11, '中午好'], [12, '中午好'], [13, '下午好'], [17, '下午好'], [18, '晚上好'], [23, '晚上好']];
    for (const [h, hello] of cases) {
      await page.clock.setFixedTime(new Date(2030, 5, 9, h, 59));
      await page.evaluate(() => go('overview'));
      assert.equal(await page.locator('.ov-hello h2').textContent(), hello + '，今天也要顺顺利利', 'at ' + h + ':59');
    }
    assert.equal(await page.locator('.ov-hello p').textContent(), '2030 年 6 月 9 日 星期日');
  });
});

describe('overview with accounts', () => {
  let sim;
  let program;
  let browser;
  let page;
  let expectedNext;
  const now = new Date();
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();

  before(async () => {
    sim = await new Sim(['30041:小甲', '30042:小乙']).start();

    const weeklyStart = new Date(now.getTime() - 7 * 86400000 + 2 * 3600000);
    weeklyStart.setSeconds(0, 0);
    const oneOff = plusDays(now, 3, 19, 30);
    const tomorrow10 = plusDays(now, 1, 10, 0);
    // A lunar date 10 to 28 days on that is no leap month and no 30th (none
    // while a leap month covers the whole span: the row is left out then).
    let lunarDay = null;
    let lunarDate = null;
    for (let i = 10; i <= 28 && !lunarDay; i++) {
      const d = plusDays(now, i, 12, 0);
      const l = Solar.fromYmd(d.getFullYear(), d.getMonth() + 1, d.getDate()).getLunar();
      if (l.getMonth() > 0 && l.getDay() < 30) { lunarDay = d; lunarDate = l; }
    }
    const lunarName = lunarDate && '农历' + ['正', '二', '三', '四', '五', '六', '七', '八', '九', '十', '冬', '腊'][lunarDate.getMonth() - 1] + '月' + lunarDate.getDayInChinese();

    const live = (title, start, more = {}) => ({ id: '', enabled: true, title, start: startText(start), weekly: false, remind: [30], groups: [], atAll: false, message: '', ...more });
    const remind = (name, qq, kind, date, more = {}) => ({ id: '', enabled: true, qq, name, kind, date, time: '09:00', message: '祝福', useAI: false, lunar: false, ...more });
    program = new Program({
      accounts: [
        { id: 'a', name: '甲号', url: sim.url(30041) },
        { id: 'b', name: '乙号', url: sim.url(30042) },
        { id: 'c', name: '丙号', url: 'ws://127.0.0.1:1' },
      ],
      settings: {
        a: {
          managedGroups: [100001, 100002],
          lives: [
            live('每周答疑', weeklyStart, { weekly: true }),
            live('上次直播', plusDays(now, -2)),
            live('新品发布会', oneOff, { atAll: true }),
            live('年货节', plusDays(now, 40)),
            live('关掉的直播', plusDays(now, 1), { enabled: false }),
          ],
        },
        b: {
          managedGroups: [100001],
          reminders: [
            remind('妈妈', 200001, 'birthday', mmdd(plusDays(now, 5))),
            ...(lunarDate ? [remind('', 200002, 'anniversary', `${p2(lunarDate.getMonth())}-${p2(lunarDate.getDay())}`, { lunar: true, useAI: true, message: '' })] : []),
            remind('老王', 200003, 'other', mmdd(plusDays(now, 25)), { time: '18:45' }),
            remind('远的', 200004, 'birthday', mmdd(plusDays(now, 40))),
            remind('关掉的', 200005, 'birthday', mmdd(plusDays(now, 1)), { enabled: false }),
          ],
        },
        c: {
          managedGroups: [100003],
          lives: [live('丙号直播', tomorrow10)],
          reminders: [remind('表姐', 200006, 'birthday', mmdd(plusDays(now, 28)))],
        },
      },
    });
    const lead = (t, text, more = {}) => ({ time: t, groupId: 100001, groupName: '测试一群', userId: 200003, name: '阿强', keyword: '多少钱', text, ...more });
    seedFile(program, 'leads-a.json', [lead(midnight + 180000, 'a1'), lead(midnight + 60000, 'a2'), lead(midnight - 2 * 3600000, 'a3'), lead(midnight - 3 * 3600000, 'a4')]);
    seedFile(program, 'leads-b.json', [
      lead(midnight + 120000, 'b1', { groupId: 100002, groupName: '', userId: 200009, name: '小美', keyword: '代理' }),
      lead(midnight - 3600000, 'b2'), lead(midnight - 5 * 3600000, 'b3'),
    ]);
    seedFile(program, 'leads-c.json', [lead(midnight + 240000, 'c1')]);
    await program.start();

    const when = d => [dayKey(d) === dayKey(now) ? '今天' : dayKey(d) === dayKey(plusDays(now, 1)) ? '明天' : `${d.getMonth() + 1}/${d.getDate()}`, `${p2(d.getHours())}:${p2(d.getMinutes())}`];
    const at = (d, h, m) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), h, m);
    const due = [
      [plusDays(weeklyStart, 7), '每周答疑', '直播', '甲号 · 开播提醒'],
      [tomorrow10, '丙号直播', '直播', '丙号 · 开播提醒'],
      [oneOff, '新品发布会', '直播', '甲号 · 开播提醒 · @全体'],
      [at(plusDays(now, 5), 9, 0), '妈妈 的生日', '私信', '乙号 · 公历'],
      [at(plusDays(now, 25), 18, 45), '老王 的提醒', '私信', '乙号 · 公历'],
      [at(plusDays(now, 28), 9, 0), '表姐 的生日', '私信', '丙号 · 公历'],
    ];
    if (lunarDay) due.push([at(lunarDay, 9, 0), '200002 的纪念日', '私信', '乙号 · ' + lunarName + ' · AI 写']);
    expectedNext = due.sort((x, y) => x[0] - y[0]).slice(0, 6).map(([d, ...rest]) => [...when(d), ...rest]);

    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    // The offline account's leads fail to load; the overview leaves them out.
    await page.route('**/api/a/c/leads', route => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"坏了"}' }));
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.accounts.get('a').connected && state.accounts.get('b').connected), 'both accounts online');
    await openTab(page, 'overview');
    await waitFor(async () => (await page.locator('#ovNext li').count()) > 0 && (await page.locator('#ovLeads .lead').count()) > 0, 'the loaded overview');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  it('sums the accounts in the tiles and counts only today\'s leads', async () => {
    assert.deepEqual(await page.$$eval('.tiles .tile', els => els.map(e => [e.querySelector('small').textContent, e.querySelector('b').textContent])),
      [['在线账号', '2 / 3'], ['托管群', '4'], ['今日群通知', '0'], ['今日商机', '3']]);
    assert.deepEqual(await page.$$eval('#toasts .toast', els => els.length), 0, 'a failed load shows no toast');
  });

  it('lists live events and reminders of the next 30 days, soonest first, six at most', async () => {
    const items = await page.$$eval('#ovNext li', els => els.map(e => [
      e.querySelector('.ov-when b').textContent, e.querySelector('.ov-when small').textContent,
      e.querySelector('.ov-what b').textContent, e.querySelector('.tag').textContent, e.querySelector('.ov-what small').textContent,
    ]));
    assert.deepEqual(items, expectedNext);
  });

  it('shows the five newest leads of all accounts', async () => {
    const leads = await page.$$eval('#ovLeads .lead', els => els.map(e => [
      e.querySelector('.tag').textContent, e.querySelectorAll('.lead-head small')[1].textContent,
      e.querySelector('.lead-meta').textContent, e.querySelector('.lead-text').textContent,
    ]));
    assert.deepEqual(leads, [
      ['多少钱', '甲号', '群：测试一群阿强（200003）', 'a1'],
      ['代理', '乙号', '群：100002小美（200009）', 'b1'],
      ['多少钱', '甲号', '群：测试一群阿强（200003）', 'a2'],
      ['多少钱', '乙号', '群：测试一群阿强（200003）', 'b2'],
      ['多少钱', '甲号', '群：测试一群阿强（200003）', 'a3'],
    ]);
    await page.locator('#page-overview [data-go="leads"]').click();
    assert.equal(await page.evaluate(() => state.tab), 'leads');
  });

  it('shows each account\'s card and opens the group list of the one clicked', async () => {
    await openTab(page, 'overview');
    const cards = await page.$$eval('.ov-acc', els => els.map(e => [e.querySelector('b').textContent, e.querySelector('small').textContent, e.classList.contains('off')]));
    assert.deepEqual(cards, [
      ['甲号', '小甲 · 托管 2 群 · 今日 0 条', false],
      ['乙号', '小乙 · 托管 1 群 · 今日 0 条', false],
      ['丙号', '未连接', true],
    ]);
    await page.locator('.ov-acc[data-ov-acc="b"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'b' && state.tab === 'groups'), 'the group list of b');
    assert.equal(await page.locator('#pageTitle').textContent(), '群列表');
    assert.deepEqual(browser.errors, []);
  });
});
