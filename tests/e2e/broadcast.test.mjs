// The broadcast page against the real program and the simulator: the group
// choice, refusals, limits, a broadcast followed to its end through status
// events, the daily cap, cancelling, attachments with the group-file box, AI
// writing, and the timed-task editor.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, waitFor } from './harness.mjs';
import {
  answerDialog, clearToasts, countRequests, makePNG, nextConfirm, openTab, readDialog,
  seedAI, seedFile, startFakeAI, toastSeen, upload,
} from './marketing-support.mjs';

const QQ = 30001;
const LIB_FILE = 'lib-poster-0001.png';

describe('broadcast page', () => {
  let sim;
  let program;
  let browser;
  let ai;
  let page;

  before(async () => {
    sim = await new Sim([`${QQ}:运营号`]).start();
    ai = await startFakeAI(body => {
      const user = body?.messages?.[1]?.content || '';
      return user.includes('写不出') ? '' : '【AI】周六晚 8 点直播，欢迎来看';
    });
    program = new Program({
      accounts: [
        { id: 'w', name: '工作号', url: sim.url(QQ) },
        { id: 'e', name: '空号', url: 'ws://127.0.0.1:1' },
      ],
      settings: {
        w: {
          managedGroups: [100001, 100002, 100003],
          broadcast: { intervalSec: 10, dailyCap: 30 },
          schedules: [{ id: 'keep1', enabled: true, type: 'notice', time: '09:00', days: [1, 2], groups: [100001], message: '早安', media: 'lib/gone-file-0001.png' }],
        },
      },
    });
    seedAI(program, ai.baseURL);
    // One library item whose picture is on disk, for the attachment choosers.
    fs.mkdirSync(path.join(program.root, 'data', 'library'), { recursive: true });
    fs.writeFileSync(path.join(program.root, 'data', 'library', LIB_FILE), makePNG());
    seedFile(program, 'library.json', [
      { id: 'item-poster', title: '周末海报', text: '周末活动海报说明', media: 'lib/' + LIB_FILE, kind: 'image', size: 120, createdAt: Date.now() },
    ]);
    await program.start();
    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.cur === 'w' && state.groups.length > 0), 'the groups of w');
    await openTab(page, 'broadcast');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
    await ai?.close();
  });

  const stateLine = () => page.locator('#bcProgress .bc-state').textContent().catch(() => '');
  const results = () => page.$$eval('#bcProgress .bc-results li', els => els.map(e => e.textContent));
  const buttons = () => page.evaluate(() => ({ start: !$('#bcStart').disabled, cancel: !$('#bcCancel').disabled }));
  const tick = async (...gids) => {
    await page.locator('[data-bc="none"]').click();
    for (const g of gids) await page.locator(`#bcGroups input[value="${g}"]`).check();
  };
  const startAndConfirm = async () => {
    const asked = nextConfirm(page, true);
    await page.locator('#bcStart').click();
    return asked;
  };
  const waitState = (prefix, limit = 30000) => waitFor(async () => (await stateLine()).startsWith(prefix), 'state ' + prefix, limit);

  it('lists the managed groups, keeps ticks across redraws and refuses a start without groups or content', async () => {
    assert.deepEqual(await page.$$eval('#bcGroups .bc-group', els => els.map(e => e.textContent)),
      ['测试一群100001', '测试二群100002', '测试三群100003']);
    await page.locator('[data-bc="all"]').click();
    assert.equal(await page.locator('#bcGroups input:checked').count(), 3);
    await page.locator('[data-bc="none"]').click();
    assert.equal(await page.locator('#bcGroups input:checked').count(), 0);

    const reqs = countRequests(page);
    await page.locator('#bcStart').click();
    assert.deepEqual(await toastSeen(page, '请选择群'), { bad: true });
    await page.locator('#bcGroups input[value="100002"]').check();
    await openTab(page, 'overview');
    await openTab(page, 'broadcast');
    assert.deepEqual(await page.$$eval('#bcGroups input:checked', els => els.map(e => e.value)), ['100002'], 'the tick survives a redraw');
    await page.locator('#bcText').fill('   ');
    await page.locator('#bcStart').click();
    assert.deepEqual(await toastSeen(page, '请填写内容'), { bad: true });
    reqs.stop();
    assert.equal(reqs.count('POST', '/api/a/w/broadcast'), 0);

    await page.locator('#accList [data-acc="e"]').click();
    await waitFor(() => page.locator('#bcGroups .empty').isVisible(), 'the empty group list');
    assert.equal(await page.locator('#bcGroups .empty').textContent(), '还没有托管群，请先到“群列表”里打开托管开关');
    await page.locator('#accList [data-acc="w"]').click();
    await waitFor(() => page.evaluate(() => state.cur === 'w' && state.groups.length > 0 && $$('#bcGroups .bc-group').length === 3), 'back on w');
  });

  it('saves the limits as the program keeps them and shows them in the info line', async () => {
    await clearToasts(page);
    await page.locator('#bcInterval').fill('5');
    await page.locator('#bcCap').fill('2');
    await page.locator('[data-bc="limits"]').click();
    await toastSeen(page, '限额已保存');
    assert.equal(await page.locator('#bcInterval').inputValue(), '10', 'the program keeps at least 10 seconds');
    assert.equal(await page.locator('#bcInfo').textContent(), '今日已发 0 / 2 条，每条间隔 10 秒（最少 10 秒）。');
  });

  it('sends to the ticked groups and follows the task to its end through status events', async () => {
    await sim.call('POST', '/answers', { action: 'send_group_msg', when: { group_id: 100002 }, fail: true, message: '账号被风控', wording: '账号被风控' });
    await clearToasts(page);
    await tick(100001, 100002);
    await page.locator('#bcText').fill('周六晚 8 点群内直播，欢迎参加。');
    assert.equal(await startAndConfirm(), '用“工作号”向 2 个群发送这条通知？');
    await toastSeen(page, '已开始发送');

    // The pause after the first group: half done, only "取消" usable.
    await waitState('发送中：成功 1，失败 0，跳过 0，共 2');
    assert.equal(await page.locator('#bcProgress .bar > i').evaluate(e => e.style.width), '50%');
    assert.deepEqual(await buttons(), { start: false, cancel: true });
    assert.deepEqual(await results(), ['✓ 测试一群']);
    assert.match(await page.locator('#chips').textContent(), /群通知发送中1\/2/);

    await waitState('已完成');
    assert.equal(await stateLine(), '已完成：成功 1，失败 1，跳过 0，共 2');
    assert.equal(await page.locator('#bcProgress .bar > i').evaluate(e => e.style.width), '100%');
    const lines = await results();
    assert.equal(lines[0], '✓ 测试一群');
    assert.match(lines[1], /^✗ 测试二群：.*账号被风控/);
    assert.deepEqual(await buttons(), { start: true, cancel: false });
    assert.equal(await page.locator('#bcInfo').textContent(), '今日已发 1 / 2 条，每条间隔 10 秒（最少 10 秒）。');

    const sent = (await sim.call('GET', '/actions?action=send_group_msg')).actions;
    assert.deepEqual(sent.map(a => [a.params.group_id, a.params.message]),
      [[100001, '周六晚 8 点群内直播，欢迎参加。'], [100002, '周六晚 8 点群内直播，欢迎参加。']]);
    await sim.call('DELETE', '/answers');
  });

  it('skips every group once the daily cap is reached, keeping an end told before the start answered', async () => {
    await page.locator('#bcCap').fill('1');
    await page.locator('[data-bc="limits"]').click();
    await toastSeen(page, '限额已保存');
    await clearToasts(page);
    await tick(100001, 100003);
    // The start's answer arrives only after the status events told the end.
    await page.route('**/api/a/w/broadcast', async route => {
      const res = await route.fetch();
      await waitFor(() => page.evaluate(() => state.accounts.get('w').broadcastTask?.skipped === 2), 'the end through the events');
      await route.fulfill({ response: res });
    });
    await startAndConfirm();
    await toastSeen(page, '已开始发送');
    await page.unroute('**/api/a/w/broadcast');
    assert.equal(await stateLine(), '已完成：成功 0，失败 0，跳过 2，共 2');
    assert.deepEqual(await results(), ['✗ 测试一群：已达今日上限', '✗ 测试三群：已达今日上限']);
    assert.deepEqual(await buttons(), { start: true, cancel: false });
  });

  it('cancels a running task and becomes ready for the next one', async () => {
    await page.locator('#bcCap').fill('30');
    await page.locator('[data-bc="limits"]').click();
    await toastSeen(page, '限额已保存');
    await tick(100001, 100002, 100003);
    await startAndConfirm();
    await waitState('发送中：成功 1');
    await page.locator('#bcCancel').click();
    await waitState('已取消');
    assert.equal(await stateLine(), '已取消：成功 1，失败 0，跳过 0，共 3');
    assert.deepEqual(await buttons(), { start: true, cancel: false });
  });

  it('ticks the group-file box for large attachments and sends an attachment without text as a group file', async () => {
    const set = size => page.evaluate(s => setAttach({ id: 'x', kind: 'video', label: '录屏讲解', info: '3 分钟', url: '', size: s }), size);
    await set(60 * 1048576);
    assert.equal(await page.locator('#bcAsFile').isChecked(), true);
    assert.equal(await page.locator('#bcFileRow').isVisible(), true);
    assert.equal(await page.locator('#bcAttach .bc-attach-text').textContent(), '附件：录屏讲解3 分钟');
    await set(10 * 1048576);
    assert.equal(await page.locator('#bcAsFile').isChecked(), false);
    await page.locator('#bcAttach [data-bc="remove"]').click();
    assert.equal(await page.locator('#bcAttach').isVisible(), false);
    assert.equal(await page.locator('#bcFileRow').isVisible(), false);

    const png = makePNG(8, 8);
    const up = await upload(page, png);
    assert.ok(up.id, JSON.stringify(up));
    await page.evaluate(a => setAttach(a), { id: up.id, kind: 'image', label: '活动海报', info: '截图', url: '/api/file?ref=' + up.id, size: up.size });
    await page.locator('#bcAsFile').check();
    await page.locator('#bcText').fill('');
    await tick(100003);
    await sim.call('DELETE', '/actions');
    assert.equal(await startAndConfirm(), '用“工作号”向 1 个群发送这条通知（含附件）？');
    await waitState('已完成：成功 1，失败 0，跳过 0，共 1');
    assert.equal(await page.locator('#bcAttach').isVisible(), false, 'the attachment is handed over');
    const files = (await sim.call('GET', '/actions?action=upload_group_file')).actions;
    assert.equal(files.length, 1);
    assert.equal(files[0].params.group_id, 100003);
    assert.equal(files[0].params.name, '活动海报.png');
    assert.equal(path.basename(files[0].params.file), up.id);
    assert.deepEqual(fs.readFileSync(files[0].params.file), png);
    assert.equal((await sim.call('GET', '/actions?action=send_group_msg')).actions.length, 0, 'no text, so no message');
  });

  it('lets the AI write the text and shows its failures', async () => {
    await clearToasts(page);
    await page.locator('#bcText').fill('');
    await page.locator('#bcAI').click();
    let d = await readDialog(page, null);
    assert.equal(d.title, 'AI 写群通知');
    assert.equal(d.hint, '描述要写什么。也可以先在输入框里粘贴资料（活动介绍、以前的通知等），AI 会以它为准。');
    assert.equal(d.rows, 3);
    const release = ai.hold();
    await answerDialog(page, '写一条直播通知');
    await waitFor(async () => (await page.locator('#bcAI').textContent()) === 'AI 写作中…', 'the busy button');
    assert.equal(await page.locator('#bcAI').isDisabled(), true);
    release();
    await toastSeen(page, 'AI 已写好，请检查后再发送');
    assert.equal(await page.locator('#bcText').inputValue(), '【AI】周六晚 8 点直播，欢迎来看');
    assert.equal(await page.locator('#bcAI').textContent(), '✨ AI 写');
    assert.match(ai.requests.at(-1).body.messages[1].content, /写作要求：写一条直播通知/);

    // With text in the box it goes along as the material; a blank request is enough.
    await page.locator('#bcText').fill('本周六 20:00 新品发布');
    await page.locator('#bcAI').click();
    d = await readDialog(page, null);
    assert.equal(d.hint, '输入框里现有的内容会作为资料一起交给 AI（以它为准）。写好后会替换输入框内容，发送前可以再改。');
    await answerDialog(page, '');
    await waitFor(async () => (await page.locator('#bcText').inputValue()).startsWith('【AI】'), 'the written text');
    assert.match(ai.requests.at(-1).body.messages[1].content, /已有内容 \/ 资料（以此为准）：\n本周六 20:00 新品发布/);

    // A blank request with an empty box, or a cancelled dialog, asks nothing.
    const before = ai.requests.length;
    await page.locator('#bcText').fill('');
    await page.locator('#bcAI').click();
    await answerDialog(page, '  ');
    await page.locator('#bcAI').click();
    await readDialog(page, 'cancel');
    // The model writing nothing is a failure the user sees; the box stays.
    await page.locator('#bcText').fill('原来的字');
    await page.locator('#bcAI').click();
    await answerDialog(page, '写不出');
    assert.deepEqual(await toastSeen(page, 'AI 没有写出内容，请调整写作要求再试'), { bad: true });
    assert.equal(ai.requests.length, before + 1, 'only the last request reached the AI');
    assert.equal(await page.locator('#bcText').inputValue(), '原来的字');
    assert.equal(await page.locator('#bcAI').isDisabled(), false);
  });

  describe('timed tasks', () => {
    const rows = () => page.$$eval('#bcTasks .item-row', els => els.map(r => ({
      on: r.querySelector('[data-f="enabled"]').checked,
      time: r.querySelector('[data-f="time"]').value,
      type: r.querySelector('[data-f="type"]').value,
      days: Array.from(r.querySelectorAll('[data-day]:checked'), c => Number(c.dataset.day)),
      groups: Array.from(r.querySelector('[data-f="groups"]').selectedOptions, o => o.value),
      media: r.querySelector('[data-f="media"]')?.selectedOptions[0].textContent ?? null,
      message: r.querySelector('[data-f="message"]')?.value ?? null,
    })));
    const row = i => page.locator('#bcTasks .item-row').nth(i);

    it('shows a stored task with its attachment gone from the library and keeps the reference', async () => {
      await openTab(page, 'broadcast');
      await waitFor(async () => (await rows()).length === 1 && page.evaluate(() => getLibrary().length === 1), 'the task and the library');
      assert.deepEqual(await rows(), [{ on: true, time: '09:00', type: 'notice', days: [1, 2], groups: ['100001'], media: '附件（素材已不存在）', message: '早安' }]);
      assert.deepEqual(await row(0).locator('[data-f="media"] option').allTextContents(), ['不带附件', '附件：周末海报', '附件（素材已不存在）']);
    });

    it('adds, changes and saves tasks, with an attachment from the library and an AI trial', async () => {
      await clearToasts(page);
      await row(0).locator('[data-day="1"]').uncheck();
      await row(0).locator('[data-day="0"]').check();

      await page.locator('[data-bc="addTask"]').click();
      assert.deepEqual((await rows())[1], { on: true, time: '23:00', type: 'banOn', days: [], groups: [], media: null, message: null });
      await row(1).locator('[data-f="type"]').selectOption('ai');
      await row(1).locator('[data-f="message"]').fill('写一条早安问候');
      await row(1).locator('[data-f="reference"]').fill('今晚 8 点直播');
      await row(1).locator('[data-act="try"]').click();
      const d = await readDialog(page, 'ok');
      assert.deepEqual(d, { title: 'AI 试写结果（仅预览，不会发送）', hint: '到点时会重新写一条。不满意可以调整写作要求或资料。', value: '【AI】周六晚 8 点直播，欢迎来看', rows: 8 });
      assert.match(ai.requests.at(-1).body.messages[1].content, /写作要求：写一条早安问候[\s\S]*今晚 8 点直播/);

      await page.locator('[data-bc="addTask"]').click();
      await row(2).locator('[data-f="type"]').selectOption('notice');
      await row(2).locator('[data-f="time"]').fill('07:30');
      await row(2).locator('[data-f="groups"]').selectOption(['100002', '100003']);
      await row(2).locator('[data-act="fill"]').click();
      await page.locator('.picker .lib-card[data-id="item-poster"]').click();
      const r2 = (await rows())[2];
      assert.deepEqual([r2.media, r2.message], ['附件：周末海报', '周末活动海报说明']);

      await page.locator('[data-bc="saveTasks"]').click();
      await toastSeen(page, '定时任务已保存');
      const saved = await page.evaluate(() => fetch('/api/a/w/settings').then(r => r.json()).then(s => s.schedules));
      assert.deepEqual(saved.map(s => [s.type, s.time, s.days, s.groups, s.message, s.reference, s.media]), [
        ['notice', '09:00', [0, 2], [100001], '早安', '', 'lib/gone-file-0001.png'],
        ['ai', '23:00', [], [], '写一条早安问候', '今晚 8 点直播', ''],
        ['notice', '07:30', [], [100002, 100003], '周末活动海报说明', '', 'lib/' + LIB_FILE],
      ]);
      assert.equal(saved[0].id, 'keep1');
      assert.ok(saved[1].id && saved[2].id, 'new tasks got ids');
      assert.deepEqual((await rows()).map(r => r.time), ['09:00', '23:00', '07:30'], 'the rows come back from the answer');
    });

    it('shows the refusal of an empty notice and the empty list', async () => {
      await clearToasts(page);
      await page.locator('[data-bc="addTask"]').click();
      await row(3).locator('[data-f="type"]').selectOption('notice');
      await page.locator('[data-bc="saveTasks"]').click();
      assert.deepEqual(await toastSeen(page, '23:00 的定时通知没有填写内容'), { bad: true });

      for (let i = 3; i >= 0; i--) await row(i).locator('[data-act="del"]').click();
      assert.equal(await page.locator('#bcTasks .empty').textContent(), '还没有定时任务。例：每天 23:00 开启全员禁言、07:00 解除。');
      await page.locator('[data-bc="saveTasks"]').click();
      await toastSeen(page, '定时任务已保存');
      assert.deepEqual(await page.evaluate(() => fetch('/api/a/w/settings').then(r => r.json()).then(s => s.schedules)), []);
      assert.deepEqual(browser.errors, []);
    });
  });
});
