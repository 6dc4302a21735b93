// The material library: its page, the picker and "存为素材" of the broadcast
// page, and the round trip of an upload that is kept as material and sent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, waitFor } from './harness.mjs';
import {
  answerDialog, clearToasts, countRequests, makePNG, nextConfirm, openTab, readDialog, toastSeen, upload,
} from './marketing-support.mjs';

const QQ = 30011;
const LONG_LINE = '本周六晚上八点在群里直播新品发布会欢迎大家准时来看还有抽奖环节送出小礼品'; // 37 characters

describe('material library', () => {
  let sim;
  let program;
  let browser;
  let page;

  before(async () => {
    sim = await new Sim([`${QQ}:素材号`]).start();
    program = await new Program({
      accounts: [{ id: 'm', name: '素材号', url: sim.url(QQ) }],
      settings: { m: { managedGroups: [100001] } },
    }).start();
    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.groups.length > 0), 'the groups');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  const cards = () => page.$$eval('#libGrid .lib-card', els => els.map(e => ({
    title: e.querySelector('.lib-title').textContent,
    tip: e.querySelector('.lib-title').title,
    detail: e.querySelector('small').textContent,
  })));
  const serverLibrary = () => page.evaluate(() => fetch('/api/library').then(r => r.json()));
  const emptyText = () => page.locator('#libGrid .empty').textContent();
  const card = title => page.locator('#libGrid .lib-card', { has: page.locator('.lib-title', { hasText: title }) });
  const mmddhhmm = ms => {
    const d = new Date(ms);
    const p = n => String(n).padStart(2, '0');
    return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
  };

  it('creates a text item titled by the first 30 characters of its first line, finds it and edits it', async () => {
    await openTab(page, 'library');
    await waitFor(async () => (await page.locator('#libGrid .empty').count()) === 1, 'the empty library');
    assert.equal(await emptyText(), '素材库是空的。可以新建文字素材，或在“截屏录屏”里把截图、录屏存进来。');

    const reqs = countRequests(page);
    await page.locator('[data-lib="new"]').click();
    await answerDialog(page, '   ');
    assert.equal(reqs.count('POST', '/api/library'), 0, 'a blank text is not stored');

    await page.locator('[data-lib="new"]').click();
    const d = await readDialog(page, null);
    assert.deepEqual([d.title, d.hint, d.rows], ['新建文字素材', '常用的通知、介绍、话术等。第一行会作为标题。', 8]);
    const typed = '  ' + LONG_LINE + '\n第二行：报名请私聊';
    await answerDialog(page, typed);
    await toastSeen(page, '已存入素材库');
    await waitFor(async () => (await cards()).length === 1, 'the new card');
    const [item] = await serverLibrary();
    const title = Array.from(LONG_LINE).slice(0, 30).join('');
    assert.equal(item.title, title);
    assert.equal(item.text, typed.trim(), 'the whole text is kept');
    assert.deepEqual(await cards(), [{ title, tip: title, detail: '文字 · ' + mmddhhmm(item.createdAt) }]);

    await page.locator('#libSearch').fill('报名');
    assert.equal((await cards()).length, 1, 'the search looks into the text');
    await page.locator('#libSearch').fill('不存在的词');
    assert.equal(await emptyText(), '没有符合的素材');
    await page.locator('#libSearch').fill('');

    // Cancelling the second question changes nothing.
    await card(title).locator('[data-lib="edit"]').click();
    assert.deepEqual(await readDialog(page, 'ok'), { title: '素材标题', hint: '', value: title, rows: 1 });
    await readDialog(page, 'cancel');
    assert.equal(reqs.count('PUT', '/api/library/' + item.id), 0);

    await card(title).locator('[data-lib="edit"]').click();
    await answerDialog(page, '直播预告');
    const t = await readDialog(page, null);
    assert.deepEqual([t.title, t.hint, t.value, t.rows], ['素材文字', '', typed.trim(), 8]);
    await answerDialog(page, '周六晚 8 点直播');
    await toastSeen(page, '已保存');
    await waitFor(async () => (await cards())[0]?.title === '直播预告', 'the edited card');
    assert.deepEqual((await serverLibrary()).map(x => [x.title, x.text]), [['直播预告', '周六晚 8 点直播']]);
    reqs.stop();
  });

  it('deletes an item only after confirming', async () => {
    await clearToasts(page);
    let asked = nextConfirm(page, false);
    await card('直播预告').locator('[data-lib="del"]').click();
    assert.equal(await asked, '删除素材“直播预告”？');
    assert.equal((await serverLibrary()).length, 1);

    asked = nextConfirm(page, true);
    await card('直播预告').locator('[data-lib="del"]').click();
    await asked;
    await toastSeen(page, '已删除');
    await waitFor(async () => (await page.locator('#libGrid .empty').count()) === 1, 'the empty library again');
    assert.deepEqual(await serverLibrary(), []);
  });

  it('fills the broadcast page from a card and from the picker, replacing text only when confirmed', async () => {
    const png = makePNG(6, 6);
    const up = await upload(page, png);
    const post = body => page.evaluate(b => req('POST', '/api/library', b), body);
    await post({ title: '开场白', text: '大家好，欢迎来到直播间', media: '' });
    const pic = await post({ title: '海报', text: '海报配文', media: up.id });
    await openTab(page, 'library');
    await waitFor(async () => (await cards()).length === 2, 'two cards');
    assert.equal((await cards())[0].detail, '图片 · 1KB · ' + mmddhhmm(pic.createdAt));
    assert.equal(await card('海报').locator('.lib-line').textContent(), '海报配文');
    assert.equal(await card('海报').locator('img').getAttribute('src'), '/api/file?ref=' + encodeURIComponent(pic.media));

    await clearToasts(page);
    await card('海报').locator('[data-lib="use"]').click();
    await page.locator('#page-broadcast').waitFor({ state: 'visible' });
    await toastSeen(page, '已填入素材“海报”');
    assert.equal(await page.locator('#bcText').inputValue(), '海报配文');
    assert.equal(await page.locator('#bcAttach .bc-attach-text').textContent(), '附件：海报素材库 · 1KB');
    assert.deepEqual(await page.evaluate(() => state.attach), {
      id: pic.media, kind: 'image', label: '海报', info: '素材库 · 1KB', url: '/api/file?ref=' + encodeURIComponent(pic.media), size: pic.size,
    });

    const pickText = async yes => {
      await page.locator('[data-bc="pick"]').click();
      const dlg = page.locator('.modal.picker');
      await dlg.waitFor();
      assert.equal(await dlg.locator('h3').textContent(), '从素材库选择');
      await dlg.locator('.picker-search').fill('找不到');
      assert.equal(await dlg.locator('.empty').textContent(), '没有可选的素材');
      await dlg.locator('.picker-search').fill('直播间');
      assert.equal(await dlg.locator('.lib-card').count(), 1);
      const asked = nextConfirm(page, yes);
      await dlg.locator('.lib-card').click();
      assert.equal(await asked, '用素材内容替换输入框里现有的文字？');
      assert.equal(await dlg.count(), 0, 'the picker closes on a choice');
    };
    await pickText(false);
    assert.equal(await page.locator('#bcText').inputValue(), '海报配文', 'a cancelled replacement keeps everything');
    assert.equal(await page.evaluate(() => state.attach && state.attach.label), '海报');
    await pickText(true);
    assert.equal(await page.locator('#bcText').inputValue(), '大家好，欢迎来到直播间');
    assert.equal(await page.evaluate(() => state.attach), null, 'a text item removes the attachment');

    await page.locator('[data-bc="pick"]').click();
    await page.locator('.modal.picker [data-act="close"]').click();
    assert.equal(await page.locator('.modal.picker').count(), 0);
  });

  it('keeps an upload as material and then sends the library copy', async () => {
    await openTab(page, 'broadcast');
    await clearToasts(page);
    await page.locator('#bcText').fill('  ');
    await page.locator('[data-bc="keep"]').click();
    assert.deepEqual(await toastSeen(page, '没有可以保存的内容'), { bad: true });

    const png = makePNG(10, 7, [200, 40, 40]);
    const up = await upload(page, png);
    await page.evaluate(a => setAttach(a), { id: up.id, kind: 'image', label: '截图 12-01 20:00', info: '截屏', url: '/api/file?ref=' + up.id, size: up.size });
    await page.locator('#bcText').fill('看这张图');
    await page.locator('[data-bc="keep"]').click();
    const d = await readDialog(page, null);
    assert.deepEqual([d.title, d.hint, d.value, d.rows], ['存为素材', '给这条素材起个标题', '截图 12-01 20:00', 1]);
    await answerDialog(page, '活动截图');
    await toastSeen(page, '已存入素材库');
    assert.equal(await page.evaluate(() => state.attach.id), 'lib/' + up.id);
    const kept = (await serverLibrary()).find(x => x.title === '活动截图');
    assert.deepEqual([kept.text, kept.media, kept.kind], ['看这张图', 'lib/' + up.id, 'image']);

    // Without the upload the broadcast can only have used the library's file.
    fs.rmSync(path.join(program.root, 'data', 'media', up.id));
    await page.locator('[data-bc="none"]').click();
    await page.locator('#bcGroups input[value="100001"]').check();
    await sim.call('DELETE', '/actions');
    const asked = nextConfirm(page, true);
    await page.locator('#bcStart').click();
    await asked;
    await waitFor(async () => (await page.locator('#bcProgress .bc-state').textContent().catch(() => '')) === '已完成：成功 1，失败 0，跳过 0，共 1', 'the broadcast to end');
    const [sent] = (await sim.call('GET', '/actions?action=send_group_msg')).actions;
    const m = /^看这张图\n\[CQ:image,file=file:\/\/(\/[^\]]+)\]$/.exec(sent.params.message);
    assert.ok(m, sent.params.message);
    assert.equal(m[1], path.join(program.root, 'data', 'library', up.id));
    assert.deepEqual(fs.readFileSync(m[1]), png);

    // Screen capture keeps its pictures through saveToLibrary.
    await clearToasts(page);
    const up2 = await upload(page, makePNG(3, 3));
    const item = await page.evaluate(ref => saveToLibrary('长截图', ref), up2.id);
    assert.deepEqual([item.title, item.text, item.media], ['长截图', '', 'lib/' + up2.id]);
    await toastSeen(page, '已存入素材库');
    assert.ok(await page.evaluate(id => getLibrary().some(x => x.id === id), item.id), 'the library was reloaded');
    assert.deepEqual(browser.errors, []);
  });
});
