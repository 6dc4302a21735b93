// The live account list: the program connects to the simulator, learns the QQ
// numbers, loses a connection and regains it, and the open panel follows along
// through the event stream alone.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { Program, Sim, openBrowser, login, sidebarAccounts, waitFor } from './harness.mjs';

const A = 20001;
const B = 20002;

describe('live account status', () => {
  let sim;
  let program;
  let browser;

  before(async () => {
    sim = await new Sim([`${A}:小甲`, `${B}:小乙`]).start();
    // B turns every connection away until told otherwise.
    await sim.call('POST', '/refuse', { account: B, mode: 'tcp' });
    program = await new Program({
      accounts: [
        { id: 'jia', name: '甲号', url: sim.url(A) },
        { id: 'yi', name: '乙号', url: sim.url(B) },
      ],
    }).start();
    browser = await openBrowser();
  });
  after(async () => {
    await browser?.close();
    await program?.dispose();
    await sim?.dispose();
  });

  const lines = async page => Object.fromEntries((await sidebarAccounts(page)).map(a => [a.id, [a.line, a.online]]));
  const chips = page => page.$$eval('#chips .chip', els => els.map(e => e.textContent));

  it('shows the connected account with its QQ number and the refused one as offline', async () => {
    const { page } = browser;
    await login(page, program);
    await waitFor(async () => (await lines(page)).jia[0] === String(A), 'jia to log in');
    assert.deepEqual(await lines(page), { jia: [String(A), true], yi: ['未连接', false] });
    assert.deepEqual(await chips(page), ['已连接', 'QQ小甲（20001）', '托管群0', '今日群通知0']);
    assert.equal(await page.locator('#chips .chip.ok').getAttribute('title'), sim.url(A));
  });

  it('follows a connection that comes up later', async () => {
    const { page } = browser;
    await sim.call('POST', '/accept', { account: B });
    await waitFor(async () => (await lines(page)).yi[0] === String(B), 'yi to connect', 45000);
    assert.deepEqual(await lines(page), { jia: [String(A), true], yi: [String(B), true] });
  });

  it('marks a dropped account offline and reloads its groups once it is back', async () => {
    const { page } = browser;
    const groupLoads = [];
    page.on('request', r => { if (r.url().endsWith('/api/a/jia/groups')) groupLoads.push(r.url()); });

    await sim.call('POST', '/refuse', { account: A, mode: 'tcp' });
    await sim.call('POST', '/drop', { account: A, mode: 'tcp' });
    await waitFor(async () => (await lines(page)).jia[0] === '未连接', 'jia to go offline');
    assert.deepEqual(await lines(page), { jia: ['未连接', false], yi: [String(B), true] });
    assert.deepEqual((await chips(page))[0], '未连接');
    assert.equal(await page.locator('#chips .chip.bad').count(), 1);
    assert.deepEqual(groupLoads, []);

    await sim.call('POST', '/accept', { account: A });
    await waitFor(async () => (await lines(page)).jia[1], 'jia to come back', 45000);
    await waitFor(() => groupLoads.length === 1, 'the groups to load again');
    await waitFor(() => page.evaluate(() => state.groups.length > 0), 'the groups to arrive');
    assert.deepEqual((await chips(page))[0], '已连接');
  });
});
