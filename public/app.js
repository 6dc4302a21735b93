'use strict';
// The panel shell: login, accounts, navigation, requests, dialogs and saving.
// Everything here is a plain global so that capture.js and features.js can use it.

// ---------- page state ----------

const state = {
  accounts: new Map(),   // account id -> latest AccountStatus, in server order
  cur: '',               // current account id
  groups: [],            // current account's groups as last loaded
  settings: null,        // current account's settings as last loaded or saved
  members: [],           // member page: loaded members
  selected: new Set(),   // member page: selected user numbers
  tab: 'overview',
  blacklist: [],
  attach: null,          // broadcast attachment in hand
};

// Pages in sidebar order. `draw` names the global function that draws the page;
// pages whose drawing is not loaded simply show their heading.
const NAV = [
  { key: 'overview', label: '概览', head: '', sub: '所有账号的运行情况一目了然', draw: 'renderOverview' },
  { key: 'groups', label: '群列表', head: '群管理', sub: '打开“托管”后，这个群才会执行自动回复、防护、入群审核等功能', draw: 'renderGroups' },
  { key: 'members', label: '成员管理', head: '群管理', sub: '查看成员、批量禁言 / 移出 / 改名片', draw: 'renderMembers' },
  { key: 'rules', label: '关键词规则', head: '群管理', sub: '关键词自动回复和违规词处理', draw: 'renderRules' },
  { key: 'protect', label: '防护', head: '群管理', sub: '广告、刷屏、新人发链接拦截，群名片规范', draw: 'renderProtect' },
  { key: 'join', label: '入群管理', head: '群管理', sub: '入群欢迎和加群申请自动审核', draw: 'renderJoin' },
  { key: 'blacklist', label: '黑名单', head: '群管理', sub: '所有账号共用，拉黑后自动拒绝和移出', draw: 'renderBlacklist' },
  { key: 'broadcast', label: '群通知', head: '营销拓客', sub: '向托管群发通知，可带图片、视频或群文件，支持 AI 写和定时', draw: 'renderBroadcast' },
  { key: 'live', label: '直播提醒', head: '营销拓客', sub: '开播前自动提醒，可 @全体成员', draw: 'renderLive' },
  { key: 'leads', label: '商机提醒', head: '营销拓客', sub: '群里有人提到关键词时私信通知你', draw: 'renderLeads' },
  { key: 'remind', label: '定时私信', head: '营销拓客', sub: '生日、纪念日自动私信，支持农历', draw: 'renderRemind' },
  { key: 'library', label: '素材库', head: '内容工具', sub: '常用文案、截图、录屏长期保存，随时取用', draw: 'renderLibrary' },
  { key: 'capture', label: '截屏录屏', head: '内容工具', sub: '截屏、自动拼接长截屏、录屏讲解，一键发到群', draw: 'renderCapture' },
  { key: 'stats', label: '统计', head: '系统', sub: '托管群的发言和进退群统计', draw: 'renderStats' },
  { key: 'system', label: '系统', head: '系统', sub: 'AI、掉线提醒、备份等', draw: 'renderSystem' },
];
const NAV_BY_KEY = new Map(NAV.map(n => [n.key, n]));
// The only pages that make sense before the first account exists.
const NO_ACCOUNT_PAGES = new Set(['overview', 'system', 'blacklist']);

const ICONS = {
  overview: '<rect x="3.5" y="3.5" width="7" height="7" rx="1.6"/><rect x="13.5" y="3.5" width="7" height="7" rx="1.6"/><rect x="3.5" y="13.5" width="7" height="7" rx="1.6"/><rect x="13.5" y="13.5" width="7" height="7" rx="1.6"/>',
  groups: '<path d="M9 6.5h11M9 12h11M9 17.5h11"/><circle cx="4.8" cy="6.5" r="1.2"/><circle cx="4.8" cy="12" r="1.2"/><circle cx="4.8" cy="17.5" r="1.2"/>',
  members: '<circle cx="9" cy="8" r="3.4"/><path d="M2.8 19.5c.8-3.4 3.2-5.3 6.2-5.3s5.4 1.9 6.2 5.3"/><path d="M15.6 4.9a3.4 3.4 0 0 1 0 6.2M18 14.6c1.7.8 2.8 2.4 3.2 4.9"/>',
  rules: '<path d="M4 4.5h16v11.5H9.5L4 20z"/><path d="M8 8.8h8M8 12.2h5"/>',
  protect: '<path d="M12 3l7.5 3v5.8c0 4.4-3.2 7.9-7.5 9.2-4.3-1.3-7.5-4.8-7.5-9.2V6z"/><path d="M8.6 12.1l2.4 2.4 4.4-4.6"/>',
  join: '<circle cx="9" cy="8" r="3.4"/><path d="M2.8 19.5c.8-3.4 3.2-5.3 6.2-5.3s5.4 1.9 6.2 5.3"/><path d="M18.5 8v6M15.5 11h6"/>',
  blacklist: '<circle cx="12" cy="12" r="8.5"/><path d="M6 6l12 12"/>',
  broadcast: '<path d="M3.5 10v4h3.2l6.8 4.2V5.8L6.7 10z"/><path d="M16.8 9.2a4 4 0 0 1 0 5.6M19.3 6.7a7.6 7.6 0 0 1 0 10.6"/>',
  live: '<rect x="3" y="5.5" width="18" height="13" rx="2.5"/><path d="M10.2 9.4v5.2l4.4-2.6z"/>',
  leads: '<path d="M6.5 16.5V11a5.5 5.5 0 0 1 11 0v5.5l1.5 2H5z"/><path d="M10 20.5h4"/>',
  remind: '<rect x="3.5" y="5" width="17" height="15" rx="2.2"/><path d="M3.5 10h17M8 3v4M16 3v4"/><path d="M9.5 14.5l1.8 1.8 3.4-3.4"/>',
  library: '<path d="M3.5 7A1.5 1.5 0 0 1 5 5.5h4.6l2 2.2H19A1.5 1.5 0 0 1 20.5 9.2v8.3A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 1-1.5-1.5z"/>',
  capture: '<path d="M7 3v13.5a.5.5 0 0 0 .5.5H21"/><path d="M3 7h13.5a.5.5 0 0 1 .5.5V21"/>',
  stats: '<path d="M5 19.5V11M10.3 19.5V5M15.6 19.5v-6.5M20.5 19.5v-10"/>',
  system: '<circle cx="12" cy="12" r="3"/><path d="M12 3v2.6M12 18.4V21M3 12h2.6M18.4 12H21M5.6 5.6l1.9 1.9M16.5 16.5l1.9 1.9M5.6 18.4l1.9-1.9M16.5 7.5l1.9-1.9"/>',
  logout: '<path d="M14.5 4H18a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2h-3.5"/><path d="M9.5 16l-4-4 4-4M5.5 12h10"/>',
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8.5 8.5 0 1 1 9.5 4a6.8 6.8 0 0 0 10.5 10.5z"/>',
};

function icon(name) {
  return '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' + (ICONS[name] || '') + '</svg>';
}

// ---------- small helpers used on every page ----------

const $ = (sel, root) => (root || document).querySelector(sel);
const $$ = (sel, root) => Array.from((root || document).querySelectorAll(sel));

// Every value written into the page goes through here.
function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Lines of a text box, trimmed, blanks dropped (domains, keywords).
function lines(text) {
  return String(text ?? '').split(/\r?\n|\r/).map(s => s.trim()).filter(Boolean);
}

// QQ numbers typed with any mix of white space, commas and semicolons.
function qqList(text) {
  return String(text ?? '').split(/[\s,，;；]+/)
    .filter(p => /^\d+$/.test(p))
    .map(Number)
    .filter(n => n > 0);
}

// Numeric value of a field (or of a value); 0 when empty or not a number.
function num(v) {
  if (v && typeof v === 'object' && 'value' in v) v = v.value;
  const s = String(v ?? '').trim();
  if (s === '') return 0;
  const n = Number(s);
  return Number.isFinite(n) ? n : 0;
}

// Seconds since the epoch as local date and time, 24-hour clock; "-" for 0.
function fmtTime(sec) {
  const s = Number(sec);
  if (!s) return '-';
  return new Date(s * 1000).toLocaleString('zh-CN', { hour12: false });
}

// A group by its name from the loaded list, else by its number.
function groupName(gid) {
  const g = state.groups.find(x => String(x.group_id) === String(gid));
  return g && g.group_name ? g.group_name : String(gid);
}

// Route of the given (default: current) account.
function accURL(sub, id) {
  return '/api/a/' + encodeURIComponent(id ?? state.cur) + (sub || '');
}

// Calls a drawing or other hook of a later-loaded script if it is there.
function hook(name, ...args) {
  const fn = globalThis[name];
  if (typeof fn !== 'function') return undefined;
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch(e => console.error(name, e));
    return r;
  } catch (e) {
    console.error(name, e);
    return undefined;
  }
}

// ---------- requests ----------

async function req(method, url, body, raw) {
  const opt = { method, headers: {}, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined && body !== null) {
    opt.headers['Content-Type'] = 'application/json';
    opt.body = raw ? body : JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, opt);
  } catch (e) {
    throw new Error('无法连接到程序，请确认它正在运行');
  }
  if (res.status === 401 && url !== '/api/login') {
    showLogin();
    throw Object.assign(new Error('请重新登录'), { status: 401 });
  }
  let data = {};
  try {
    const text = await res.text();
    if (text.trim() !== '') data = JSON.parse(text);
  } catch (e) {
    data = {};
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status;
    throw Object.assign(new Error(msg), { status: res.status });
  }
  return data;
}

// Runs an operation; a failure becomes an error toast and yields undefined.
async function run(fn) {
  try {
    return await fn();
  } catch (e) {
    toast(e && e.message ? e.message : String(e), true);
    return undefined;
  }
}

// ---------- toasts and the text dialog ----------

function toast(message, bad) {
  const box = $('#toasts');
  const t = document.createElement('div');
  t.className = 'toast' + (bad ? ' bad' : '');
  t.setAttribute('role', bad ? 'alert' : 'status');
  t.textContent = String(message ?? '');
  box.append(t);
  setTimeout(() => {
    t.classList.add('out');
    setTimeout(() => t.remove(), 250);
  }, 3500);
}

// Yields the text, or undefined when cancelled.
function ask(title, hint, value, rows) {
  rows = Math.max(1, Number(rows) || 1);
  return new Promise(resolve => {
    const wrap = document.createElement('div');
    wrap.className = 'modal-wrap';
    const field = rows > 1
      ? '<textarea class="modal-input" rows="' + rows + '"></textarea>'
      : '<input class="modal-input" type="text">';
    wrap.innerHTML =
      '<div class="modal" role="dialog" aria-modal="true">' +
      '<h3>' + esc(title) + '</h3>' +
      (hint ? '<p class="hint">' + esc(hint) + '</p>' : '') +
      field +
      '<div class="modal-btns"><button type="button" class="btn" data-act="cancel">取消</button>' +
      '<button type="button" class="btn pri" data-act="ok">确定</button></div></div>';
    const input = $('.modal-input', wrap);
    input.value = value ?? '';
    const prevFocus = document.activeElement;
    const done = v => {
      wrap.remove();
      if (prevFocus && typeof prevFocus.focus === 'function' && document.contains(prevFocus)) prevFocus.focus();
      resolve(v);
    };
    $('[data-act="cancel"]', wrap).onclick = () => done(undefined);
    $('[data-act="ok"]', wrap).onclick = () => done(input.value);
    wrap.addEventListener('keydown', e => {
      if (e.key === 'Escape') { e.preventDefault(); done(undefined); }
      else if (e.key === 'Enter' && (rows === 1 || e.ctrlKey || e.metaKey) && !e.isComposing) {
        e.preventDefault();
        done(input.value);
      }
    });
    document.body.append(wrap);
    input.focus();
    if (rows === 1) input.select();
  });
}

// ---------- theme ----------

function themeNow() {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}

function drawThemeButtons() {
  const dark = themeNow() === 'dark';
  for (const b of $$('[data-theme-toggle]')) b.innerHTML = icon(dark ? 'sun' : 'moon');
}

function toggleTheme() {
  const t = themeNow() === 'dark' ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', t);
  try { localStorage.setItem('theme', t); } catch (e) { /* private mode: still switch */ }
  drawThemeButtons();
}

// ---------- login screen and start-up ----------

let stream = null;

function closeStream() {
  if (stream) {
    stream.close();
    stream = null;
  }
}

function showLogin() {
  closeStream();
  $('#app').hidden = true;
  const login = $('#login');
  if (login.hidden) {
    login.hidden = false;
    $('#loginPass').focus();
  }
}

async function start() {
  let list;
  try {
    list = await req('GET', '/api/accounts');
  } catch (e) {
    if (e.status !== 401) toast(e.message, true);
    return;
  }
  $('#login').hidden = true;
  $('#app').hidden = false;
  state.accounts = new Map((Array.isArray(list) ? list : []).map(a => [a.id, a]));
  let cur = '';
  try { cur = localStorage.getItem('curAccount') || ''; } catch (e) { cur = ''; }
  if (!state.accounts.has(cur)) cur = state.accounts.size ? state.accounts.keys().next().value : '';
  showSection();
  openStream();
  await switchAccount(cur);
}

async function onLogin(e) {
  e.preventDefault();
  const pass = $('#loginPass');
  const err = $('#loginErr');
  const btn = $('#loginBtn');
  err.textContent = '';
  btn.disabled = true;
  try {
    await req('POST', '/api/login', { password: pass.value });
    pass.value = '';
    await start();
  } catch (ex) {
    err.textContent = ex.message;
  } finally {
    btn.disabled = false;
  }
}

function logout() {
  req('POST', '/api/logout').catch(() => {}).finally(() => location.reload());
}

// ---------- live status ----------

function openStream() {
  closeStream();
  const es = new EventSource('/api/events');
  stream = es;
  es.addEventListener('status', ev => {
    if (stream !== es) return;
    let st;
    try { st = JSON.parse(ev.data); } catch (e) { return; }
    onStatus(st);
  });
  // The browser reconnects by itself; only a lost session ends the stream,
  // which the 401 of this probe turns into the login screen.
  es.onerror = () => {
    if (stream !== es) return;
    req('GET', '/api/accounts').catch(() => {});
  };
}

function onStatus(st) {
  if (!st || typeof st.id !== 'string') return;
  const prev = state.accounts.get(st.id);
  state.accounts.set(st.id, st);
  drawAccounts();
  drawTop();
  if (st.id !== state.cur) return;
  if (state.tab === 'broadcast') hook('renderProgress');
  if (!(prev && prev.connected) && st.connected) {
    const id = st.id;
    loadGroups().then(g => {
      if (g && state.cur === id && state.tab === 'groups') drawPage();
    });
  }
}

// ---------- accounts ----------

function curAccount() {
  return state.accounts.get(state.cur) || null;
}

async function switchAccount(id) {
  if (!id) {
    state.cur = '';
    state.groups = [];
    state.settings = null;
    drawAccounts();
    drawTop();
    drawPage();
    return;
  }
  state.cur = id;
  try { localStorage.setItem('curAccount', id); } catch (e) { /* not remembered, still switched */ }
  state.groups = [];
  state.members = [];
  state.selected = new Set();
  state.settings = null;
  resetMemberTable();
  drawAccounts();
  drawTop();
  await loadSettings();
  if (state.cur !== id) return;
  await loadGroups();
  if (state.cur !== id) return;
  drawPage();
}

// The member page's table body carries this id; until its page is loaded it may not exist.
function resetMemberTable() {
  const body = $('#memberRows');
  if (body) body.innerHTML = '<tr><td class="empty" colspan="8">选择群后点“加载成员”</td></tr>';
}

// Loads the current account's settings; yields them, or null when failed or stale.
async function loadSettings() {
  const id = state.cur;
  if (!id) return null;
  const s = await run(() => req('GET', accURL('/settings', id)));
  if (s === undefined || state.cur !== id) return null;
  state.settings = s;
  return s;
}

// Loads the current account's groups; yields them, or null when failed or stale.
async function loadGroups(refresh) {
  const id = state.cur;
  if (!id) return null;
  let g;
  try {
    g = await req('GET', accURL('/groups' + (refresh ? '?refresh=1' : ''), id));
  } catch (e) {
    // An offline account cannot list groups; its page says so, no toast needed.
    const acc = state.accounts.get(id);
    if (state.cur === id && e.status !== 401 && acc && acc.connected) toast(e.message, true);
    return null;
  }
  if (state.cur !== id) return null;
  state.groups = Array.isArray(g) ? g : [];
  return state.groups;
}

function drawAccounts() {
  const box = $('#accList');
  if (!box) return;
  let html = '';
  for (const a of state.accounts.values()) {
    const name = a.name || '';
    const first = Array.from(name)[0] || '?';
    const line = a.connected ? (a.selfId ? String(a.selfId) : '已连接') : '未连接';
    html += '<button type="button" class="acc' + (a.id === state.cur ? ' cur' : '') + (a.connected ? ' on' : '') +
      '" data-acc="' + esc(a.id) + '" title="' + esc(a.url) + '">' +
      '<span class="avatar">' + esc(first) + '<i class="dot' + (a.connected ? ' on' : '') + '"></i></span>' +
      '<span class="acc-text"><b>' + esc(name) + '</b><small>' + esc(line) + '</small></span></button>';
  }
  box.innerHTML = html;
}

function drawTop() {
  const box = $('#chips');
  if (!box) return;
  const a = curAccount();
  if (!a) {
    box.innerHTML = '';
    return;
  }
  let html = a.connected
    ? '<span class="chip ok" title="' + esc(a.url) + '"><i class="dot on"></i>已连接</span>'
    : '<span class="chip bad" title="' + esc(a.url) + '"><i class="dot"></i>未连接</span>';
  html += '<span class="chip"><em>QQ</em>' + esc(a.nickname || '-') + (a.selfId ? esc('（' + a.selfId + '）') : '') + '</span>';
  html += '<span class="chip"><em>托管群</em>' + esc(a.managedCount ?? 0) + '</span>';
  html += '<span class="chip"><em>今日群通知</em>' + esc(a.broadcastSentToday ?? 0) + '</span>';
  const t = a.broadcastTask;
  if (t && t.status === 'running') {
    html += '<span class="chip pri"><em>群通知发送中</em>' + esc((t.sent + t.failed) + '/' + t.total) + '</span>';
  }
  box.innerHTML = html;
}

// ---------- navigation ----------

function drawNav() {
  let html = '';
  let head = '';
  for (const n of NAV) {
    if (n.head && n.head !== head) html += '<div class="nav-head">' + esc(n.head) + '</div>';
    head = n.head;
    html += '<a href="#" class="nav-item" data-go="' + esc(n.key) + '">' + icon(n.key) + '<span>' + esc(n.label) + '</span></a>';
  }
  $('#nav').innerHTML = html;
  $('#logout').innerHTML = icon('logout') + '<span>退出登录</span>';
}

// Shows the section of state.tab with its heading and marks its entry.
function showSection() {
  const n = NAV_BY_KEY.get(state.tab) || NAV[0];
  $('#pageTitle').textContent = n.label;
  $('#pageSub').textContent = n.sub;
  document.title = n.label + ' · Vantorel';
  for (const a of $$('#nav [data-go]')) a.classList.toggle('active', a.dataset.go === n.key);
  for (const s of $$('.pages > .page')) {
    const on = s.id === 'page-' + n.key;
    if (on && s.hidden) {
      s.hidden = false;
      s.classList.remove('fade');
      void s.offsetWidth; // restart the fade-in
      s.classList.add('fade');
    } else if (!on) {
      s.hidden = true;
    }
  }
}

function drawPage() {
  const n = NAV_BY_KEY.get(state.tab);
  if (n) hook(n.draw);
}

function go(key) {
  if (!NAV_BY_KEY.has(key)) return;
  if (!state.cur && !NO_ACCOUNT_PAGES.has(key)) {
    toast('还没有 QQ 账号，先在“系统”页添加', true);
    key = 'system';
  }
  state.tab = key;
  showSection();
  drawPage();
  window.scrollTo(0, 0);
}

// ---------- settings ----------

let saveChain = Promise.resolve();

// Saves part of the current account's settings. Saves run one after another so
// quick successive clicks reach the server in the order they were made.
function saveSettings(patch, message) {
  const id = state.cur;
  const p = saveChain.then(async () => {
    if (!id) return undefined;
    let s;
    try {
      s = await req('PUT', accURL('/settings', id), patch);
    } catch (e) {
      toast(e.message, true);
      return undefined;
    }
    if (state.cur === id) {
      state.settings = s;
      toast(message || '已保存');
    }
    return s;
  });
  saveChain = p;
  return p;
}

// ---------- picture insertion ----------

const PIC_HINT = '填图片网址（https://...）或本机文件路径（如 D:\\图片\\a.png）。本机路径要求 NapCat 和面板在同一台电脑。';

// What the user typed, turned into the source of an image message code.
function picSource(text) {
  let s = String(text ?? '').trim();
  if (s.startsWith('"')) s = s.slice(1);
  if (s.endsWith('"')) s = s.slice(0, -1);
  if (/^[A-Za-z]:[\\/]/.test(s)) s = 'file:///' + s.replace(/\\/g, '/');
  return s.replace(/&/g, '&amp;').replace(/,/g, '&#44;').replace(/\[/g, '&#91;').replace(/\]/g, '&#93;');
}

async function insertPicture(box) {
  if (!box) return;
  const v = await ask('插入图片', PIC_HINT, '', 2);
  if (v === undefined || v.trim() === '') return;
  const code = '[CQ:image,file=' + picSource(v) + ']';
  const a = box.selectionStart ?? box.value.length;
  const b = box.selectionEnd ?? a;
  box.setRangeText(code, a, b, 'end');
  box.focus();
  box.dispatchEvent(new Event('input', { bubbles: true }));
  box.dispatchEvent(new Event('change', { bubbles: true }));
}

// A button with data-pic inserts into the text box whose id it names, or into
// the first text box of its own block when the attribute is empty.
function picTarget(btn) {
  const id = btn.getAttribute('data-pic');
  if (id) return document.getElementById(id);
  let p = btn.parentElement;
  while (p && p !== document.body) {
    const t = p.querySelector('textarea');
    if (t) return t;
    p = p.parentElement;
  }
  return null;
}

// ---------- wiring ----------

document.addEventListener('click', e => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const goEl = t.closest('[data-go]');
  if (goEl) {
    e.preventDefault();
    go(goEl.getAttribute('data-go'));
    return;
  }
  const acc = t.closest('[data-acc]');
  if (acc) {
    const id = acc.getAttribute('data-acc');
    if (id !== state.cur) switchAccount(id);
    return;
  }
  const pic = t.closest('[data-pic]');
  if (pic) {
    e.preventDefault();
    insertPicture(picTarget(pic));
    return;
  }
  if (t.closest('[data-theme-toggle]')) toggleTheme();
});

document.addEventListener('DOMContentLoaded', () => {
  drawNav();
  drawThemeButtons();
  $('#loginForm').addEventListener('submit', onLogin);
  $('#logout').addEventListener('click', logout);
  start();
});
