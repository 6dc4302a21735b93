// The lead page ("商机提醒"): the capture settings form and the list of leads
// that the program captured from messages pushed through the simulator.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, waitFor } from './harness.mjs';
import { clearToasts, nextConfirm, openTab, toastSeen } from './marketing-support.mjs';

const QQ = 30031;

describe('lead page', () => {
  let sim;
  let program;
  let browser;
  let page;

  before(async () => {
    sim = await new Sim([`${QQ}:商机号`]).start();
    program = await new Program({
      accounts: [{ id: 'l', name: '商机号', url: sim.url(QQ) }],
      settings: { l: { managedGroups: [100001], leads: { enabled: false, keywords: ['多少钱', 'Price'], notifyQQ: 0, cooldownMin: 10, onlyManaged: false } } },
    }).start();
    browser = await openBrowser({ width: 1400 });
    page = browser.page;
    await login(page, program);
    await waitFor(() => page.evaluate(() => state.accounts.get('l').connected && state.settings !== null), 'the account online');
    await openTab(page, 'leads');
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  const serverLeads = () => page.evaluate(() => fetch('/api/a/l/leads').then(r => r.json()));

  it('fills the form from the settings, refuses capture without keywords and saves the form', async () => {
    assert.deepEqual(await page.evaluate(() => ({
      on: $('#leadOn').checked, words: $('#leadWords').value, qq: $('#leadQQ').value, cool: $('#leadCool').value, managed: $('#leadManaged').checked,
    })), { on: false, words: '多少钱\nPrice', qq: '', cool: '10', managed: false });
    assert.equal(await page.locator('#leadList .empty').textContent(), '还没有商机记录。');

    await page.locator('#page-leads .switch').click();
    await page.locator('#leadWords').fill(' \n ，');
    await page.locator('#leadSave').click();
    assert.deepEqual(await toastSeen(page, '请至少填一个关键词'), { bad: true });

    await page.locator('#leadWords').fill('多少钱，Price\n代理, 加盟\n\n');
    await page.locator('#leadQQ').fill('200001');
    await page.locator('#leadCool').fill('0');
    await page.locator('#leadManaged').check();
    await page.locator('#leadSave').click();
    await toastSeen(page, '商机提醒已保存');
    const saved = await page.evaluate(() => fetch('/api/a/l/settings').then(r => r.json()).then(s => s.leads));
    assert.deepEqual(saved, { enabled: true, keywords: ['多少钱', 'Price', '代理', '加盟'], notifyQQ: 200001, onlyManaged: true, cooldownMin: 1 });
  });

  it('lists the leads newest first with the keywords marked in their exact case', async () => {
    await sim.call('POST', '/push/group_message', { group_id: 100001, user_id: 200003, card: '阿强', message: '<b>请问</b>多少钱？有代理吗，多少钱' });
    await waitFor(async () => (await serverLeads()).length === 1, 'the first lead');
    await sim.call('POST', '/push/group_message', { group_id: 100001, user_id: 200004, card: '小美', message: 'what is the PRICE' });
    await waitFor(async () => (await serverLeads()).length === 2, 'the second lead');
    await page.locator('#leadReload').click();
    await waitFor(async () => (await page.locator('#leadList .lead').count()) === 2, 'two entries');

    const entries = await page.$$eval('#leadList .lead', els => els.map(e => ({
      keyword: e.querySelector('.tag').textContent,
      time: e.querySelector('.lead-head small').textContent,
      meta: e.querySelector('.lead-meta').textContent,
      marks: Array.from(e.querySelectorAll('.lead-text mark'), m => m.textContent),
      text: e.querySelector('.lead-text').textContent,
    })));
    const leads = await serverLeads();
    const hhmm = ms => { const d = new Date(ms); const p = n => String(n).padStart(2, '0'); return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`; };
    assert.deepEqual(entries, [
      { keyword: 'Price', time: hhmm(leads[0].time), meta: '群：测试一群（100001）小美（200004）', marks: [], text: 'what is the PRICE' },
      { keyword: '多少钱', time: hhmm(leads[1].time), meta: '群：测试一群（100001）阿强（200003）', marks: ['多少钱', '代理', '多少钱'], text: '<b>请问</b>多少钱？有代理吗，多少钱' },
    ]);
    assert.equal(await page.locator('#leadList .lead-text b').count(), 0, 'the message text is shown as text');
  });

  it('clears the leads only after confirming', async () => {
    await clearToasts(page);
    let asked = nextConfirm(page, false);
    await page.locator('#leadClear').click();
    assert.equal(await asked, '清空这个号的所有商机记录？');
    assert.equal((await serverLeads()).length, 2);
    asked = nextConfirm(page, true);
    await page.locator('#leadClear').click();
    await asked;
    await waitFor(async () => (await page.locator('#leadList .empty').count()) === 1, 'the empty list');
    assert.deepEqual(await serverLeads(), []);
    assert.deepEqual(browser.errors, []);
  });
});
