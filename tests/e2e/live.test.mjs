// The live-event page ("直播提醒"): new rows, the state chip against a fixed
// browser clock, lead-time boxes, the preview and saving.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, openBrowser, login, waitFor } from './harness.mjs';
import { clearToasts, openTab, readDialog, toastSeen } from './marketing-support.mjs';

// A Wednesday afternoon, years ahead, so nothing saved lies in the past.
const NOW = new Date(2030, 5, 5, 14, 0, 0);

describe('live-event page', () => {
  let program;
  let browser;
  let page;

  before(async () => {
    program = await new Program({
      accounts: [{ id: 'v', name: '直播号', url: 'ws://127.0.0.1:1' }],
      settings: { v: { managedGroups: [100001, 100002] } },
    }).start();
    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    await page.clock.setFixedTime(NOW);
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.settings !== null), 'the settings');
    await openTab(page, 'live');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
  });

  const row = i => page.locator('#liveRows .item-row').nth(i);
  const chipText = i => row(i).locator('.live-state').textContent();
  const leads = i => row(i).evaluate(r => Array.from(r.querySelectorAll('[data-lead]:checked'), e => Number(e.dataset.lead)));

  it('adds an event for tomorrow at 20:00 with reminders 30 and 5 minutes before', async () => {
    await page.locator('[data-live="add"]').click();
    assert.deepEqual(await row(0).evaluate(r => ({
      on: r.querySelector('[data-f="enabled"]').checked,
      title: [r.querySelector('[data-f="title"]').value, r.querySelector('[data-f="title"]').placeholder],
      start: r.querySelector('[data-f="start"]').value,
      weekly: r.querySelector('[data-f="weekly"]').checked,
      atAll: r.querySelector('[data-f="atAll"]').checked,
      groups: [r.querySelector('[data-f="groups"]').selectedOptions.length, r.querySelector('[data-f="groups"]').title],
      message: r.querySelector('[data-f="message"]').placeholder,
      offered: Array.from(r.querySelectorAll('[data-lead]'), e => e.parentElement.textContent.trim()),
    })), {
      on: true,
      title: ['', '直播主题，如 新品发布会'],
      start: '2030-06-06T20:00',
      weekly: false,
      atAll: false,
      groups: [0, '不选 = 全部托管群'],
      message: '提醒内容（留空用默认）：【开播提醒】{title}\n{left}开播（{time}），欢迎准时来看！',
      offered: ['1 天', '2 小时', '1 小时', '30 分钟', '10 分钟', '5 分钟', '开播时'],
    });
    assert.deepEqual(await leads(0), [30, 5]);
    assert.equal(await chipText(0), '1 天后开播');
  });

  it('tells the state of the start, for one-off and weekly events', async () => {
    const cases = [
      ['2030-06-05T14:10', false, '10 分钟后开播', 'tag'],
      ['2030-06-05T16:30', false, '2 小时后开播', 'tag'],
      ['2030-06-08T13:00', false, '2 天后开播', 'tag'],
      ['2030-06-05T14:00', false, '直播中', 'tag ok'],
      ['2030-06-05T11:00', false, '直播中', 'tag ok'],
      ['2030-06-05T10:59', false, '已结束', 'tag off'],
      ['2030-06-07T08:05', true, '每周五 08:05', 'tag'],
      ['', false, '', null],
    ];
    for (const [start, weekly, text, cls] of cases) {
      await row(0).locator('[data-f="weekly"]').setChecked(weekly);
      await row(0).locator('[data-f="start"]').fill(start);
      assert.equal(await chipText(0), text, start);
      if (cls) assert.equal(await row(0).locator('.live-state .tag').getAttribute('class'), cls, start);
    }
    assert.equal(await page.evaluate(() => liveChip({ start: '2030-02-30 10:00' })), '<span class="tag bad">时间不对</span>');
  });

  it('previews the first variant for the earliest reminder', async () => {
    const r = row(0);
    await r.locator('[data-f="weekly"]').setChecked(false);
    await r.locator('[data-f="start"]').fill('2030-06-05T20:00');
    await r.locator('[data-f="title"]').fill('新品发布会');
    await r.locator('[data-act="preview"]').click();
    assert.deepEqual(await readDialog(page), {
      title: '预览（不会发送）', hint: '这是开播前 30 分钟那一次的内容。',
      value: '【开播提醒】新品发布会\n30 分钟后开播（20:00），欢迎准时来看！', rows: 5,
    });

    await r.locator('[data-lead="120"]').check();
    await r.locator('[data-f="atAll"]').check();
    await r.locator('[data-f="message"]').fill('{title} {left}（{time}）\n---\n第二条 {title}');
    await r.locator('[data-act="preview"]').click();
    const d = await readDialog(page);
    assert.deepEqual([d.hint, d.value], ['这是开播前 120 分钟那一次的内容。', '@全体成员 新品发布会 2 小时后（20:00）']);

    for (const m of [120, 30, 5]) await r.locator(`[data-lead="${m}"]`).uncheck();
    await r.locator('[data-f="atAll"]').uncheck();
    await r.locator('[data-act="preview"]').click();
    const none = await readDialog(page);
    assert.deepEqual([none.hint, none.value], ['这是开播前 0 分钟那一次的内容。', '新品发布会 现在（20:00）']);
  });

  it('saves the events and shows the refusals of the program', async () => {
    await clearToasts(page);
    await page.locator('[data-live="save"]').click();
    assert.deepEqual(await toastSeen(page, '开播提醒“新品发布会”至少要选一个提醒时间'), { bad: true });

    const r = row(0);
    for (const m of [1440, 10, 0]) await r.locator(`[data-lead="${m}"]`).check();
    await r.locator('[data-f="groups"]').selectOption(['100002']);
    await r.locator('[data-f="weekly"]').check();
    await page.locator('[data-live="add"]').click();
    await page.locator('[data-live="save"]').click();
    assert.deepEqual(await toastSeen(page, '开播提醒没有填写直播主题'), { bad: true });

    await row(1).locator('[data-act="del"]').click();
    await page.locator('[data-live="save"]').click();
    await toastSeen(page, '开播提醒已保存');
    const lives = await page.evaluate(() => fetch('/api/a/v/settings').then(x => x.json()).then(s => s.lives));
    assert.equal(lives.length, 1);
    const { id, ...rest } = lives[0];
    assert.ok(id);
    assert.deepEqual(rest, {
      enabled: true, title: '新品发布会', start: '2030-06-05 20:00', weekly: true, remind: [1440, 10, 0],
      groups: [100002], atAll: false, message: '{title} {left}（{time}）\n---\n第二条 {title}',
    });
    assert.equal(await chipText(0), '每周三 20:00', 'the rows come back from the answer');
    assert.deepEqual(await leads(0), [1440, 10, 0]);
    assert.deepEqual(browser.errors, []);
  });
});
