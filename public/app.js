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
// One formatter for all: making one per call costs ~0.3 ms, too much for a table of thousands.
const TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric', hour12: false });

function fmtTime(sec) {
  const s = Number(sec);
  if (!s) return '-';
  return TIME_FORMAT.format(new Date(s * 1000));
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

// raw sends the body unchanged; a raw that is a media type (a capture's upload)
// goes out as its Content-Type, any other raw as JSON.
async function req(method, url, body, raw) {
  const opt = { method, headers: {}, credentials: 'same-origin', cache: 'no-store' };
  if (body !== undefined && body !== null) {
    opt.headers['Content-Type'] = typeof raw === 'string' ? raw : 'application/json';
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

// ====================================================================
// Broadcast, reminder and statistics pages: renderBroadcast,
// renderProgress, setAttach, renderRemind and renderStats, with the
// small helpers they share with features.js (mk…, WEEKDAY_CHARS).
// ====================================================================

const WEEKDAY_CHARS = '日一二三四五六';

function mkManaged() {
  const s = state.settings;
  return s && Array.isArray(s.managedGroups) ? s.managedGroups : [];
}

// A two-row multiple choice of the managed groups. Chosen groups that are no
// longer managed stay listed and chosen, so saving the row keeps them.
function mkGroupSelect(chosen, attrs) {
  const picked = new Set((chosen || []).map(String));
  const ids = mkManaged().map(String);
  for (const g of picked) if (!ids.includes(g)) ids.push(g);
  let html = '<select multiple size="2" title="不选 = 全部托管群" ' + (attrs || '') + '>';
  for (const g of ids) {
    const name = groupName(g);
    html += '<option value="' + esc(g) + '"' + (picked.has(g) ? ' selected' : '') + '>' +
      esc(name === g ? g : name + '（' + g + '）') + '</option>';
  }
  return html + '</select>';
}

function mkChosenGroups(sel) {
  return Array.from(sel.selectedOptions, o => Number(o.value));
}

function mkSwitch(checked, attrs) {
  return '<label class="switch"><input type="checkbox" ' + (attrs || '') + (checked ? ' checked' : '') + '><i></i></label>';
}

// Runs fn with the button disabled and relabelled, then puts the button back.
async function mkBusy(btn, label, fn) {
  const old = btn ? btn.textContent : '';
  if (btn) { btn.disabled = true; btn.textContent = label; }
  try {
    return await fn();
  } finally {
    if (btn) { btn.disabled = false; btn.textContent = old; }
  }
}

// ---------- broadcast page ----------

const BC_FILE_OVER = 50 * 1048576; // larger attachments go out as a group file by default

const bcPage = {
  ticks: new Set(),  // ticked group numbers as text; they survive redraws
  asFile: false,     // the group-file box, kept while the page is not built
  tasks: [],         // working copy of the timed tasks
};

const BC_TYPES = [['notice', '发群通知'], ['ai', 'AI 写并群发'], ['banOn', '开启全员禁言'], ['banOff', '解除全员禁言']];

function setAttach(a) {
  state.attach = a ? {
    id: String(a.id || ''),
    kind: a.kind === 'video' ? 'video' : 'image',
    label: String(a.label || ''),
    info: String(a.info || ''),
    url: String(a.url || ''),
    size: Number(a.size) || 0,
  } : null;
  bcPage.asFile = !!(state.attach && state.attach.size > BC_FILE_OVER);
  const box = $('#bcAsFile');
  if (box) box.checked = bcPage.asFile;
  bcDrawAttach();
}

// The page is built once and then only refreshed, so the text in hand and the
// attachment survive account switches and visits to other pages.
function bcBuild(page) {
  page.innerHTML =
    '<div class="cards">' +
    '<div class="card"><div class="card-head"><h3>发送到（仅托管群）</h3><div class="row">' +
    '<button type="button" class="btn sm" data-bc="all">全选</button>' +
    '<button type="button" class="btn sm" data-bc="none">全不选</button></div></div>' +
    '<div id="bcGroups" class="bc-groups"></div></div>' +
    '<div class="card stack"><h3>通知内容</h3>' +
    '<textarea id="bcText" rows="6" placeholder="例如：本周六晚 8 点群内直播，欢迎参加。"></textarea>' +
    '<div class="row">' +
    '<button type="button" class="btn sm" id="bcAI">✨ AI 写</button>' +
    '<button type="button" class="btn sm" data-pic="bcText">插入图片</button>' +
    '<button type="button" class="btn sm" data-bc="pick">从素材库选</button>' +
    '<button type="button" class="btn sm" data-bc="keep">存为素材</button></div>' +
    '<div id="bcAttach" class="bc-attach" hidden></div>' +
    '<label id="bcFileRow" class="bc-file" hidden><input type="checkbox" id="bcAsFile"> 附件作为 <b>群文件</b> 上传（适合较大的录屏；群成员在“群文件”里下载）</label>' +
    '<div class="row bc-limits">' +
    '<label>间隔 <input type="number" id="bcInterval" min="10" max="3600"> 秒</label>' +
    '<label>每日上限 <input type="number" id="bcCap" min="0" max="200"> 条</label>' +
    '<button type="button" class="btn sm" data-bc="limits">保存限额</button></div>' +
    '<p id="bcInfo" class="hint"></p>' +
    '<div class="row"><button type="button" class="btn pri" id="bcStart">开始发送</button>' +
    '<button type="button" class="btn" id="bcCancel" disabled>取消</button></div>' +
    '<div id="bcProgress" class="bc-progress"></div></div>' +
    '<div class="card wide"><div class="card-head"><h3>定时任务</h3><div class="row">' +
    '<button type="button" class="btn sm" data-bc="addTask">新增</button>' +
    '<button type="button" class="btn sm pri" data-bc="saveTasks">保存</button></div></div>' +
    '<p class="hint">定时通知和 AI 定时群发同样受上面的间隔和每日上限限制。AI 定时群发：到点由 AI 按要求和资料写一条新的（会避开最近写过的内容），然后发到所选群；同一次所有群内容相同。不选群 = 全部托管群。电脑和面板需要开着才会执行。</p>' +
    '<div id="bcTasks" class="item-rows"></div></div>' +
    '</div>';
  $('#bcAsFile', page).checked = bcPage.asFile;
  $('#bcAsFile', page).addEventListener('change', e => { bcPage.asFile = e.target.checked; });
  $('#bcGroups', page).addEventListener('change', e => {
    const box = e.target;
    if (box.type !== 'checkbox') return;
    if (box.checked) bcPage.ticks.add(box.value); else bcPage.ticks.delete(box.value);
  });
  $('#bcAI', page).addEventListener('click', bcAIWrite);
  $('#bcStart', page).addEventListener('click', bcStart);
  $('#bcCancel', page).addEventListener('click', bcCancel);
  page.addEventListener('click', e => {
    const b = e.target instanceof Element ? e.target.closest('[data-bc]') : null;
    if (!b) return;
    const act = b.getAttribute('data-bc');
    if (act === 'all') { for (const g of mkManaged()) bcPage.ticks.add(String(g)); bcDrawGroups(); }
    else if (act === 'none') { bcPage.ticks.clear(); bcDrawGroups(); }
    else if (act === 'pick') hook('pickForBroadcast');
    else if (act === 'keep') hook('keepBroadcast');
    else if (act === 'remove') setAttach(null);
    else if (act === 'limits') bcSaveLimits();
    else if (act === 'addTask') bcAddTask();
    else if (act === 'saveTasks') bcSaveTasks();
  });
  const tasks = $('#bcTasks', page);
  tasks.addEventListener('input', bcTaskInput);
  tasks.addEventListener('change', bcTaskInput);
  tasks.addEventListener('click', bcTaskClick);
}

function renderBroadcast() {
  const page = $('#page-broadcast');
  if (!page) return;
  if (!$('#bcText', page)) bcBuild(page);
  bcDrawGroups();
  bcDrawAttach();
  bcDrawLimits();
  renderProgress();
  bcPage.tasks = structuredClone((state.settings && state.settings.schedules) || []);
  bcDrawTasks();
  const id = state.cur;
  Promise.resolve(hook('loadLibrary')).then(() => {
    if (state.cur === id && state.tab === 'broadcast') bcDrawTasks();
  });
}

function bcDrawGroups() {
  const box = $('#bcGroups');
  if (!box) return;
  const ids = mkManaged();
  if (!ids.length) {
    box.innerHTML = '<p class="empty">还没有托管群，请先到“群列表”里打开托管开关</p>';
    return;
  }
  box.innerHTML = ids.map(g => '<label class="bc-group"><input type="checkbox" value="' + esc(g) + '"' +
    (bcPage.ticks.has(String(g)) ? ' checked' : '') + '><span>' + esc(groupName(g)) + '</span><small>' + esc(g) + '</small></label>').join('');
}

function bcDrawAttach() {
  const box = $('#bcAttach');
  if (!box) return;
  const a = state.attach;
  box.hidden = !a;
  $('#bcFileRow').hidden = !a;
  if (!a) {
    box.innerHTML = '';
    return;
  }
  const view = a.kind === 'video'
    ? '<video muted preload="metadata" src="' + esc(a.url) + '"></video>'
    : '<img src="' + esc(a.url) + '" alt="">';
  box.innerHTML = '<div class="bc-attach-view">' + view + '</div>' +
    '<div class="bc-attach-text"><b>' + esc('附件：' + a.label) + '</b><small>' + esc(a.info) + '</small></div>' +
    '<button type="button" class="btn sm" data-bc="remove">移除</button>';
}

function bcDrawLimits() {
  const b = (state.settings && state.settings.broadcast) || {};
  const iv = $('#bcInterval');
  if (!iv) return;
  iv.value = b.intervalSec ?? '';
  $('#bcCap').value = b.dailyCap ?? '';
  bcDrawInfo();
}

function bcDrawInfo() {
  const p = $('#bcInfo');
  if (!p) return;
  const b = (state.settings && state.settings.broadcast) || {};
  const a = curAccount();
  p.textContent = '今日已发 ' + ((a && a.broadcastSentToday) || 0) + ' / ' + (b.dailyCap ?? '-') +
    ' 条，每条间隔 ' + (b.intervalSec ?? '-') + ' 秒（最少 10 秒）。';
}

async function bcSaveLimits() {
  const s = await saveSettings({ broadcast: { intervalSec: num($('#bcInterval')), dailyCap: num($('#bcCap')) } }, '限额已保存');
  if (s) bcDrawLimits();
}

// Drawn from the current account's task on every status event of this page.
function renderProgress() {
  const box = $('#bcProgress');
  if (!box) return;
  const a = curAccount();
  const t = a && a.broadcastTask;
  const running = !!(t && t.status === 'running');
  $('#bcStart').disabled = running;
  $('#bcCancel').disabled = !running;
  bcDrawInfo();
  if (!t) {
    box.innerHTML = '';
    return;
  }
  const name = { running: '发送中', done: '已完成', cancelled: '已取消' }[t.status] || String(t.status);
  let head = name + '：成功 ' + t.sent + '，失败 ' + t.failed + '，跳过 ' + t.skipped + '，共 ' + t.total;
  if (t.current) head += '，正在发送 ' + groupName(t.current);
  const done = (Number(t.sent) || 0) + (Number(t.failed) || 0) + (Number(t.skipped) || 0);
  const pct = t.total > 0 ? Math.min(100, done / t.total * 100) : 0;
  const results = (t.results || []).map(r => '<li class="' + (r.ok ? 'ok' : 'bad') + '"><span class="mark">' + (r.ok ? '✓' : '✗') + '</span> ' +
    esc(groupName(r.gid) + (r.err ? '：' + r.err : '')) + '</li>').join('');
  box.innerHTML = '<p class="bc-state bc-' + esc(t.status) + '">' + esc(head) + '</p>' +
    '<div class="bar"><i style="width:' + pct.toFixed(1) + '%"></i></div>' +
    (results ? '<ul class="bc-results">' + results + '</ul>' : '');
}

async function bcStart() {
  const groups = mkManaged().filter(g => bcPage.ticks.has(String(g)));
  const text = $('#bcText').value.trim();
  const a = state.attach;
  if (!groups.length) return toast('请选择群', true);
  if (!text && !a) return toast('请填写内容', true);
  const acc = curAccount();
  if (!confirm('用“' + (acc ? acc.name : '') + '”向 ' + groups.length + ' 个群发送这条通知' + (a ? '（含附件）' : '') + '？')) return;
  const id = state.cur;
  const r = await run(() => req('POST', accURL('/broadcast', id), {
    groups,
    message: text,
    media: a ? a.id : '',
    asFile: a ? bcPage.asFile : false,
    title: a ? a.label : '',
  }));
  if (!r) return;
  // Status events may already have told more than this start snapshot.
  const st = state.accounts.get(id);
  if (st && r.task && !(st.broadcastTask && st.broadcastTask.id === r.task.id)) state.accounts.set(id, { ...st, broadcastTask: r.task });
  drawTop();
  if (state.cur === id) renderProgress();
  toast('已开始发送');
  setAttach(null);
}

function bcCancel() {
  run(() => req('POST', accURL('/broadcast/cancel')));
}

async function bcAIWrite() {
  const box = $('#bcText');
  const ref = box.value;
  const hint = ref.trim()
    ? '输入框里现有的内容会作为资料一起交给 AI（以它为准）。写好后会替换输入框内容，发送前可以再改。'
    : '描述要写什么。也可以先在输入框里粘贴资料（活动介绍、以前的通知等），AI 会以它为准。';
  const p = await ask('AI 写群通知', hint, '', 3);
  if (p === undefined || (!p.trim() && !ref.trim())) return;
  const r = await mkBusy($('#bcAI'), 'AI 写作中…', () => run(() => req('POST', '/api/ai/write', { prompt: p, reference: ref })));
  if (!r) return;
  box.value = r.text || '';
  toast('AI 已写好，请检查后再发送');
}

// ---------- timed tasks ----------

function bcDrawTasks() {
  const box = $('#bcTasks');
  if (!box) return;
  if (!bcPage.tasks.length) {
    box.innerHTML = '<p class="empty">还没有定时任务。例：每天 23:00 开启全员禁言、07:00 解除。</p>';
    return;
  }
  const lib = hook('getLibrary') || [];
  box.innerHTML = bcPage.tasks.map((t, i) => bcTaskRow(t, i, lib)).join('');
}

function bcTaskRow(t, i, lib) {
  const days = new Set(t.days || []);
  let html = '<div class="item-row" data-i="' + i + '"><div class="row">' +
    mkSwitch(t.enabled, 'data-f="enabled" aria-label="启用"') +
    '<input type="time" data-f="time" value="' + esc(t.time) + '">' +
    '<select data-f="type">' + BC_TYPES.map(([v, l]) => '<option value="' + v + '"' + (t.type === v ? ' selected' : '') + '>' + l + '</option>').join('') + '</select>' +
    '<span class="days">周' + Array.from(WEEKDAY_CHARS, (c, d) =>
      '<label><input type="checkbox" data-day="' + d + '"' + (days.has(d) ? ' checked' : '') + '>' + c + '</label>').join('') +
    '<small class="muted">（不选 = 每天）</small></span>' +
    mkGroupSelect(t.groups, 'data-f="groups"') +
    '<button type="button" class="btn sm danger" data-act="del">删除</button></div>';
  if (t.type === 'notice') {
    const withMedia = lib.filter(x => x.media);
    let opts = '<option value="">不带附件</option>';
    for (const x of withMedia) opts += '<option value="' + esc(x.media) + '"' + (x.media === t.media ? ' selected' : '') + '>' + esc('附件：' + x.title) + '</option>';
    if (t.media && !withMedia.some(x => x.media === t.media)) opts += '<option value="' + esc(t.media) + '" selected>附件（素材已不存在）</option>';
    html += '<div class="row"><select data-f="media">' + opts + '</select>' +
      '<button type="button" class="btn sm" data-act="fill">从素材库填入</button></div>' +
      '<textarea data-f="message" rows="2" placeholder="通知内容（带附件时可以留空）">' + esc(t.message) + '</textarea>';
  } else if (t.type === 'ai') {
    html += '<div class="pair"><textarea data-f="message" rows="2" placeholder="写作要求，例如：写一条早安问候，顺带提醒今晚 8 点的直播">' + esc(t.message) + '</textarea>' +
      '<textarea data-f="reference" rows="2" placeholder="已有内容 / 资料（可选）：活动介绍、产品说明、以前发过的通知等，AI 以此为准">' + esc(t.reference) + '</textarea></div>' +
      '<div class="row"><button type="button" class="btn sm" data-act="try">✨ 试写一条</button></div>';
  }
  return html + '</div>';
}

function bcTaskOf(el) {
  const row = el.closest('[data-i]');
  return row ? [bcPage.tasks[Number(row.getAttribute('data-i'))], row] : [null, null];
}

function bcTaskInput(e) {
  const el = e.target;
  const [t, row] = bcTaskOf(el);
  if (!t) return;
  if (el.hasAttribute('data-day')) {
    t.days = $$('[data-day]', row).filter(c => c.checked).map(c => Number(c.getAttribute('data-day')));
    return;
  }
  const f = el.getAttribute('data-f');
  if (f === 'enabled') t.enabled = el.checked;
  else if (f === 'groups') t.groups = mkChosenGroups(el);
  else if (f === 'type') {
    if (e.type !== 'change' || t.type === el.value) return;
    t.type = el.value;
    bcDrawTasks();
  } else if (f) t[f] = el.value;
}

function bcTaskClick(e) {
  const b = e.target instanceof Element ? e.target.closest('[data-act]') : null;
  if (!b) return;
  const [t] = bcTaskOf(b);
  if (!t) return;
  const act = b.getAttribute('data-act');
  if (act === 'del') {
    bcPage.tasks.splice(bcPage.tasks.indexOf(t), 1);
    bcDrawTasks();
  } else if (act === 'fill') {
    hook('openPicker', item => {
      if (item.text) t.message = item.text;
      t.media = item.media || '';
      bcDrawTasks();
    });
  } else if (act === 'try') {
    bcTryAI(b, t);
  }
}

async function bcTryAI(btn, t) {
  const r = await mkBusy(btn, 'AI 写作中…', () => run(() => req('POST', '/api/ai/write', { prompt: t.message || '', reference: t.reference || '' })));
  if (r) await ask('AI 试写结果（仅预览，不会发送）', '到点时会重新写一条。不满意可以调整写作要求或资料。', r.text, 8);
}

function bcAddTask() {
  bcPage.tasks.push({ id: '', enabled: true, type: 'banOn', time: '23:00', days: [], groups: [], message: '', reference: '', media: '' });
  bcDrawTasks();
}

async function bcSaveTasks() {
  const id = state.cur;
  const s = await saveSettings({ schedules: bcPage.tasks }, '定时任务已保存');
  if (!s || state.cur !== id) return;
  bcPage.tasks = structuredClone(s.schedules || []);
  bcDrawTasks();
}

// ---------- reminder page ----------

const remPage = {
  acc: null,           // account of the last visit; friends and statuses belong to it
  work: [],            // working copy of the reminders
  friends: [],
  status: {},          // reminder id -> text of its last run
  next: new WeakMap(), // reminder object -> its next-date answer
  seq: 0,              // bumped by every change, so older answers are void
  timer: 0,
};

const REM_KINDS = [['birthday', '生日'], ['anniversary', '纪念日'], ['other', '其他']];

function renderRemind() {
  const page = $('#page-remind');
  if (!page) return;
  if (remPage.acc !== state.cur) {
    remPage.acc = state.cur;
    remPage.friends = [];
    remPage.status = {};
  }
  remPage.work = structuredClone((state.settings && state.settings.reminders) || []);
  page.innerHTML =
    '<div class="card"><div class="card-head"><h3>生日 / 纪念日私信</h3><div class="row">' +
    '<button type="button" class="btn sm" data-rem="friends">读取好友列表</button>' +
    '<button type="button" class="btn sm" data-rem="add">新增</button>' +
    '<button type="button" class="btn sm pri" data-rem="save">保存</button></div></div>' +
    '<p class="hint">每年到日期、到时间，用当前这个号私聊发给对方。日期写 <b>MM-DD</b>（如 05-20），或带上年份 <b>YYYY-MM-DD</b>，就能在内容里用 {years}（生日 = 年龄，纪念日 = 第几年）。内容可用 {name} 称呼；用单独一行 --- 分隔多条，随机发一条。勾选“AI 写”则每年由 AI 按要求写一条新的（需先在系统里配置 AI）。可选公历或农历：农历按每年对应的公历日子发送（闰月不重复发；小月没有三十则在廿九发；年份按农历年算）。2 月 29 日在平年会在 2 月 28 日发送。电脑和面板需要开着。</p>' +
    '<datalist id="remFriendList"></datalist>' +
    '<div id="remRows" class="item-rows"></div></div>';
  const rows = $('#remRows', page);
  rows.addEventListener('input', remInput);
  rows.addEventListener('change', remInput);
  rows.addEventListener('focusout', remLeaveQQ);
  rows.addEventListener('click', remRowClick);
  page.firstElementChild.addEventListener('click', e => {
    const b = e.target instanceof Element ? e.target.closest('[data-rem]') : null;
    if (!b) return;
    const act = b.getAttribute('data-rem');
    if (act === 'friends') remLoadFriends();
    else if (act === 'add') remAdd();
    else if (act === 'save') remSave();
  });
  remDrawFriends();
  remDrawRows();
  const id = state.cur;
  run(() => req('GET', accURL('/reminders/status', id))).then(s => {
    if (!s || state.cur !== id || remPage.acc !== id) return;
    remPage.status = s;
    remDrawRows();
  });
}

function remDrawFriends() {
  const list = $('#remFriendList');
  if (!list) return;
  list.innerHTML = remPage.friends.map(f => '<option value="' + esc(f.user_id) + '" label="' + esc(f.remark || f.nickname || '') + '"></option>').join('');
}

function remDrawRows() {
  const box = $('#remRows');
  if (!box) return;
  box.innerHTML = remPage.work.length
    ? remPage.work.map(remRow).join('')
    : '<p class="empty">还没有定时私信。点“新增”添加家人朋友的生日或纪念日。</p>';
  remQueueNext();
}

function remRow(r, i) {
  const last = r.id && remPage.status[r.id];
  return '<div class="item-row" data-i="' + i + '"><div class="row">' +
    mkSwitch(r.enabled, 'data-f="enabled" aria-label="启用"') +
    '<select data-f="kind">' + REM_KINDS.map(([v, l]) => '<option value="' + v + '"' + (r.kind === v ? ' selected' : '') + '>' + l + '</option>').join('') + '</select>' +
    '<input type="text" class="rem-name" data-f="name" placeholder="称呼，如 妈妈" value="' + esc(r.name) + '">' +
    '<input type="text" class="rem-qq" data-f="qq" list="remFriendList" inputmode="numeric" placeholder="对方 QQ" value="' + esc(r.qq ? r.qq : '') + '">' +
    '<select data-f="lunar"><option value="0"' + (r.lunar ? '' : ' selected') + '>公历</option><option value="1"' + (r.lunar ? ' selected' : '') + '>农历</option></select>' +
    '<input type="text" class="rem-date" data-f="date" placeholder="' + (r.lunar ? '农历 MM-DD' : 'MM-DD') + '" value="' + esc(r.date) + '">' +
    '<input type="time" data-f="time" value="' + esc(r.time) + '">' +
    '<span class="rem-next">' + remChip(remPage.next.get(r)) + '</span>' +
    '<label class="check"><input type="checkbox" data-f="useAI"' + (r.useAI ? ' checked' : '') + '> AI 写</label>' +
    '<button type="button" class="btn sm" data-act="preview">预览</button>' +
    '<button type="button" class="btn sm danger" data-act="del">删除</button></div>' +
    '<textarea data-f="message" rows="2" placeholder="' + (r.useAI
      ? '写作要求（可选），例如：提到她最近换了新工作，语气温暖一点'
      : '内容，例如：{name}，生日快乐！祝你 {years} 岁这一年顺顺利利 🎂') + '">' + esc(r.message) + '</textarea>' +
    (last ? '<p class="hint rem-last">' + esc('上次：' + last) + '</p>' : '') +
    '</div>';
}

function remChip(n) {
  if (!n) return '';
  if (!(n.days >= 0)) return '<span class="tag bad">日期格式不对</span>';
  const [, m, d] = String(n.solar).split('-').map(Number);
  const text = (n.text ? n.text + ' · ' : '') + (n.days === 0 ? '今天' : n.days + ' 天后') + '（' + m + '月' + d + '日）';
  return '<span class="tag' + (n.days === 0 ? ' ok' : '') + '">' + esc(text) + '</span>';
}

function remOf(el) {
  const row = el.closest('[data-i]');
  return row ? [remPage.work[Number(row.getAttribute('data-i'))], row] : [null, null];
}

function remInput(e) {
  const el = e.target;
  const [r] = remOf(el);
  if (!r) return;
  const f = el.getAttribute('data-f');
  if (f === 'enabled') r.enabled = el.checked;
  else if (f === 'qq') { const v = el.value.trim(); r.qq = /^\d+$/.test(v) ? Number(v) : 0; }
  else if (f === 'useAI' || f === 'lunar') {
    if (e.type !== 'change') return;
    if (f === 'useAI') r.useAI = el.checked; else r.lunar = el.value === '1';
    remDrawRows();
  } else if (f === 'date') {
    r.date = el.value;
    remQueueNext();
  } else if (f) r[f] = el.value;
}

// Leaving the QQ box names the row after a loaded friend when no name is set.
function remLeaveQQ(e) {
  const el = e.target;
  if (el.getAttribute('data-f') !== 'qq') return;
  const [r, row] = remOf(el);
  if (!r || !r.qq || String(r.name || '').trim()) return;
  const f = remPage.friends.find(x => Number(x.user_id) === r.qq);
  if (!f) return;
  r.name = f.remark || f.nickname || '';
  $('[data-f="name"]', row).value = r.name;
}

function remRowClick(e) {
  const b = e.target instanceof Element ? e.target.closest('[data-act]') : null;
  if (!b) return;
  const [r] = remOf(b);
  if (!r) return;
  if (b.getAttribute('data-act') === 'del') {
    remPage.work.splice(remPage.work.indexOf(r), 1);
    remDrawRows();
  } else {
    remPreview(b, r);
  }
}

async function remPreview(btn, r) {
  const id = state.cur;
  const ai = !!r.useAI;
  const res = await mkBusy(btn, ai ? 'AI 写作中…' : '生成中…', () => run(() => req('POST', accURL('/reminders/preview', id), r)));
  if (res) await ask('预览（不会发送）', ai ? '到时会重新写一条。' : '有多条用 --- 分隔时，每次随机选一条。', res.text, 6);
}

function remQueueNext() {
  remPage.seq++;
  clearTimeout(remPage.timer);
  remPage.timer = setTimeout(remFetchNext, 250);
}

async function remFetchNext() {
  const seq = remPage.seq;
  const id = state.cur;
  const rows = remPage.work.slice();
  if (!id || !rows.length || state.tab !== 'remind') return;
  const ans = await run(() => req('POST', '/api/reminders/next', rows.map(r => ({ date: r.date, lunar: !!r.lunar }))));
  if (!Array.isArray(ans) || seq !== remPage.seq || state.cur !== id) return;
  rows.forEach((r, i) => { if (ans[i]) remPage.next.set(r, ans[i]); });
  for (const row of $$('#remRows [data-i]')) {
    const r = remPage.work[Number(row.getAttribute('data-i'))];
    $('.rem-next', row).innerHTML = remChip(remPage.next.get(r));
  }
}

function remAdd() {
  remPage.work.push({ id: '', enabled: true, kind: 'birthday', name: '', qq: 0, date: '', time: '08:00', message: '', useAI: false, lunar: false });
  remDrawRows();
}

async function remSave() {
  const id = state.cur;
  const s = await saveSettings({ reminders: remPage.work }, '定时私信已保存');
  if (!s || state.cur !== id) return;
  remPage.work = structuredClone(s.reminders || []);
  remDrawRows();
}

async function remLoadFriends() {
  const id = state.cur;
  const list = await run(() => req('GET', accURL('/friends', id)));
  if (list === undefined || state.cur !== id) return;
  remPage.friends = Array.isArray(list) ? list : [];
  remDrawFriends();
  toast('已读取 ' + remPage.friends.length + ' 个好友，在 QQ 框里输入可搜索选择');
}

// ---------- statistics page ----------

const statsPage = { gid: 0, seq: 0 };

function renderStats() {
  const page = $('#page-stats');
  if (!page) return;
  const managed = mkManaged().map(String);
  if (!managed.includes(String(statsPage.gid))) statsPage.gid = 0;
  page.innerHTML =
    '<div class="card"><div class="row">' +
    '<select id="statsGroup"><option value="0">全部托管群</option>' +
    managed.map(g => '<option value="' + esc(g) + '"' + (String(statsPage.gid) === g ? ' selected' : '') + '>' + esc(groupName(g)) + '</option>').join('') +
    '</select><button type="button" class="btn" id="statsRefresh">刷新</button>' +
    '<span class="hint">只统计托管群，保留 30 天，每分钟保存一次。</span></div></div>' +
    '<div id="statsBody"></div>';
  $('#statsGroup', page).addEventListener('change', e => { statsPage.gid = Number(e.target.value) || 0; statsLoad(); });
  $('#statsRefresh', page).addEventListener('click', statsLoad);
  statsLoad();
}

async function statsLoad() {
  const id = state.cur;
  const gid = statsPage.gid;
  const seq = ++statsPage.seq;
  const r = await run(() => req('GET', accURL('/activity?gid=' + encodeURIComponent(gid), id)));
  if (!r || seq !== statsPage.seq || state.cur !== id || statsPage.gid !== gid) return;
  const body = $('#statsBody');
  if (body) body.innerHTML = statsHTML(r);
}

function statsHTML(r) {
  const days = Array.isArray(r.days) ? r.days : [];
  const most = Math.max(1, ...days.map(d => Number(d.msgs) || 0));
  const rows = days.map(d => '<tr><td>' + esc(String(d.date).slice(5)) + '</td><td class="num">' + esc(d.msgs) + '</td>' +
    '<td class="bar-cell"><div class="bar"><i style="width:' + ((Number(d.msgs) || 0) / most * 100).toFixed(1) + '%"></i></div></td>' +
    '<td class="num">' + esc(d.joins) + '</td><td class="num">' + esc(d.leaves) + '</td></tr>').join('');
  const top = list => (Array.isArray(list) && list.length)
    ? '<ol class="rank">' + list.map((x, i) => '<li><span class="rank-no">' + (i + 1) + '</span><span class="rank-name">' + esc(x.name || x.qq) + '</span>' +
      '<small class="muted">' + esc(x.qq) + '</small><span class="rank-count">' + esc(x.count + ' 条') + '</span></li>').join('') + '</ol>'
    : '<p class="empty">暂无数据</p>';
  return '<div class="cards">' +
    '<div class="card"><h3>近 14 天</h3><div class="tbl-wrap"><table class="tbl stats-days"><thead><tr><th>日期</th><th>发言</th><th></th><th>入群</th><th>退群</th></tr></thead>' +
    '<tbody>' + rows + '</tbody></table></div></div>' +
    '<div class="stack"><div class="card"><h3>今日发言排行</h3>' + top(r.topToday) + '</div>' +
    '<div class="card"><h3>近 7 天发言排行 <small class="muted">' + esc('（共 ' + (r.speakers7 || 0) + ' 人发过言）') + '</small></h3>' + top(r.topWeek) + '</div></div>' +
    '</div>';
}

// =====================================================================
// Group management pages: group list, members, keyword rules, protection,
// join review and welcome, blacklist.
// =====================================================================

// ---------- shared by these pages ----------

function pageBox(key) {
  return $('#page-' + key);
}

// The pattern as a regular expression of the page, or null when it does not compile.
function pageRegex(pattern) {
  try {
    return new RegExp(pattern);
  } catch (e) {
    return null;
  }
}

// Successes, failures and the first failure's error of a list of results.
function tally(results) {
  const list = Array.isArray(results) ? results : [];
  const bad = list.filter(r => !r.ok);
  return {
    count: list.length,
    ok: list.length - bad.length,
    failed: bad.length,
    tail: bad.length ? '（' + (bad[0].err || '') + '）' : '',
  };
}

function groupPath(gid, sub, acc) {
  return accURL('/groups/' + encodeURIComponent(gid) + sub, acc);
}

const checkedAttr = on => (on ? ' checked' : '');
const disabledAttr = off => (off ? ' disabled' : '');

function switchHTML(id, on, extra) {
  return '<label class="switch"><input type="checkbox" id="' + id + '"' + checkedAttr(on) + (extra || '') + '><i></i></label>';
}

// ---------- group list ----------

const grp = { q: '', onlyManaged: false };

// The managed-group list last asked for while its saves are on their way. Each
// save's answer replaces the settings, so without this a click landing between
// two answers would start from the older answer and undo the click before it.
const managedDraft = { acc: '', list: null, seq: 0 };

function managedList() {
  if (managedDraft.list && managedDraft.acc === state.cur) return managedDraft.list;
  return (state.settings && state.settings.managedGroups) || [];
}

async function saveManaged(list, message) {
  const acc = state.cur;
  const seq = ++managedDraft.seq;
  managedDraft.acc = acc;
  managedDraft.list = list;
  const s = await saveSettings({ managedGroups: list }, message);
  if (seq === managedDraft.seq) managedDraft.list = null;
  if (s || state.cur !== acc) return s;
  managedDraft.list = null;
  await loadSettings();
  if (state.cur === acc && state.tab === 'groups') drawGroupRows();
  return undefined;
}

// Include and exclude words of the search box; a lone "-" does nothing.
function groupMatcher(text) {
  const inc = [];
  const exc = [];
  for (const w of String(text ?? '').toLowerCase().split(/\s+/)) {
    if (!w || w === '-') continue;
    if (w.startsWith('-')) exc.push(w.slice(1));
    else inc.push(w);
  }
  return g => {
    const t = (String(g.group_name ?? '') + ' ' + g.group_id).toLowerCase();
    return (!inc.length || inc.some(w => t.includes(w))) && !exc.some(w => t.includes(w));
  };
}

function shownGroups() {
  const managed = new Set(managedList().map(Number));
  const match = groupMatcher(grp.q);
  return state.groups.filter(g => (!grp.onlyManaged || managed.has(Number(g.group_id))) && match(g));
}

function renderGroups() {
  const box = pageBox('groups');
  box.innerHTML =
    '<div class="card">' +
    '<div class="toolbar">' +
    '<input id="grpSearch" type="search" class="grow" placeholder="关键词，多个用空格；-词 排除">' +
    '<label class="check"><input id="grpOnly" type="checkbox"' + checkedAttr(grp.onlyManaged) + '>只看已托管</label>' +
    '<button type="button" class="btn" id="grpManageAll">托管匹配的群</button>' +
    '<button type="button" class="btn" id="grpUnmanageAll">取消托管匹配的群</button>' +
    '<button type="button" class="btn" id="grpRefresh">刷新</button>' +
    '</div>' +
    '<p id="grpCount" class="count-line"></p>' +
    '<p class="hint">“托管”的群才会执行规则、防护、入群审核和欢迎，也只有托管群能收到群通知。</p>' +
    '</div>' +
    '<div class="card flush"><div class="tbl-wrap"><table class="tbl">' +
    '<thead><tr><th>托管</th><th>群名</th><th>群号</th><th>人数</th><th></th></tr></thead>' +
    '<tbody id="grpRows"></tbody></table></div></div>';
  const search = $('#grpSearch');
  search.value = grp.q;
  search.addEventListener('input', () => { grp.q = search.value; drawGroupRows(); });
  $('#grpOnly').addEventListener('change', e => { grp.onlyManaged = e.target.checked; drawGroupRows(); });
  $('#grpManageAll').addEventListener('click', () => manageShown(true));
  $('#grpUnmanageAll').addEventListener('click', () => manageShown(false));
  $('#grpRefresh').addEventListener('click', refreshGroups);
  const rows = $('#grpRows');
  rows.addEventListener('change', e => {
    const sw = e.target.closest('[data-managed]');
    if (sw) setManaged(Number(sw.getAttribute('data-managed')), sw.checked);
  });
  rows.addEventListener('click', e => {
    const t = e.target instanceof Element ? e.target : null;
    const m = t && t.closest('[data-members]');
    if (m) openMembers(m.getAttribute('data-members'));
    const a = t && t.closest('[data-announce]');
    if (a) announce(a.getAttribute('data-announce'));
  });
  drawGroupRows();
}

function drawGroupRows() {
  const body = $('#grpRows');
  if (!body) return;
  const managed = new Set(managedList().map(Number));
  const shown = shownGroups();
  const managedShown = shown.filter(g => managed.has(Number(g.group_id))).length;
  $('#grpCount').textContent = '匹配 ' + shown.length + ' / 共 ' + state.groups.length + ' 个群，其中已托管 ' + managedShown + ' 个';
  $('#grpManageAll').disabled = !state.settings || !shown.length || managedShown === shown.length;
  $('#grpUnmanageAll').disabled = !state.settings || !managedShown;
  if (!shown.length) {
    const acc = curAccount();
    body.innerHTML = '<tr><td class="empty" colspan="5">' + (acc && acc.connected ? '没有群' : '账号未连接') + '</td></tr>';
    return;
  }
  let html = '';
  for (const g of shown) {
    const id = esc(g.group_id);
    const count = g.member_count != null ? g.member_count : '-';
    const max = Number(g.max_member_count) > 0 ? ' / ' + g.max_member_count : '';
    html += '<tr><td><label class="switch"><input type="checkbox" data-managed="' + id + '"' +
      checkedAttr(managed.has(Number(g.group_id))) + disabledAttr(!state.settings) + '><i></i></label></td>' +
      '<td>' + esc(g.group_name) + '</td><td class="mono">' + id + '</td><td>' + esc(count + max) + '</td>' +
      '<td class="ops"><button type="button" class="btn sm" data-members="' + id + '">成员</button>' +
      '<button type="button" class="btn sm" data-announce="' + id + '">发公告</button></td></tr>';
  }
  body.innerHTML = html;
}

function setManaged(gid, on) {
  const list = managedList().filter(x => Number(x) !== gid);
  if (on) list.push(gid);
  saveManaged(list, (on ? '已托管 ' : '已取消托管 ') + groupName(gid));
  drawGroupRows();
}

async function manageShown(on) {
  const current = managedList().map(Number);
  const managed = new Set(current);
  const change = shownGroups().map(g => Number(g.group_id)).filter(id => managed.has(id) !== on);
  if (!change.length) return;
  if (!confirm((on ? '托管' : '取消托管') + '当前匹配的 ' + change.length + ' 个群？')) return;
  const moving = new Set(change);
  const list = on ? current.concat(change) : current.filter(id => !moving.has(id));
  const acc = state.cur;
  const done = saveManaged(list, (on ? '已托管 ' : '已取消托管 ') + change.length + ' 个群');
  drawGroupRows();
  if (await done && state.cur === acc && state.tab === 'groups') drawGroupRows();
}

async function refreshGroups() {
  const btn = $('#grpRefresh');
  if (btn) btn.disabled = true;
  const g = await loadGroups(true);
  if (btn) btn.disabled = false;
  if (g && state.tab === 'groups') drawGroupRows();
}

function openMembers(gid) {
  mem.gid = String(gid);
  go('members');
  loadMembers();
}

async function announce(gid) {
  const acc = state.cur;
  const text = await ask('给「' + groupName(gid) + '」发布群公告', '机器人号需要是该群管理员；需要 NapCat 等支持群公告接口的实现。', '', 6);
  if (text === undefined || !text.trim()) return;
  const r = await run(() => req('POST', groupPath(gid, '/announce', acc), { content: text }));
  if (r) toast('群公告已发布');
}

// ---------- members ----------

const MUTE_LENGTHS = [[600, '10 分钟'], [3600, '1 小时'], [86400, '1 天'], [604800, '7 天']];
const ROLE_NAMES = { owner: '群主', admin: '管理员', member: '成员' };
const ROLE_RANK = { owner: 0, admin: 1, member: 2 };
const MEMBER_ROWS_MAX = 3000;
const BATCH_NAMES = { ban: '禁言', unban: '解除禁言', kick: '移出' };

// gid: the group chosen; list/acc/loadedGid: the state.members that was loaded and
// for which account and group (the shell replaces state.members on a switch);
// load: number of the newest load, so an older answer is dropped; drawn: the
// members the table shows; draw: number of the newest drawing, which ends the
// slices of an older one.
const mem = {
  gid: '', list: null, acc: '', loadedGid: '', load: 0,
  q: '', days: '30', inactive: false, badCard: false, duration: 600, reject: false,
  drawn: [], draw: 0,
};

function membersLoaded() {
  return mem.list === state.members && mem.acc === state.cur && mem.loadedGid !== '';
}

function cardRuleOn() {
  const r = state.settings && state.settings.cardRule;
  return !!(r && r.enabled);
}

// Whether a card fits the group-card rule; a pattern the page cannot compile fits everything.
function cardChecker() {
  const r = state.settings && state.settings.cardRule;
  const re = r && r.enabled && r.pattern ? pageRegex(r.pattern) : null;
  return re ? card => re.test(card || '') : () => true;
}

function sortMembers(list) {
  const rank = r => ROLE_RANK[r] ?? 3;
  return list.sort((a, b) => rank(a.role) - rank(b.role) || (Number(b.last_sent_time) || 0) - (Number(a.last_sent_time) || 0));
}

function visibleMembers() {
  const q = mem.q.toLowerCase();
  const fits = cardChecker();
  const badCard = mem.badCard && cardRuleOn();
  const before = Date.now() / 1000 - (num(mem.days) || 30) * 86400;
  return state.members.filter(m => {
    if (q && !(String(m.user_id).includes(q) || String(m.nickname ?? '').toLowerCase().includes(q) ||
      String(m.card ?? '').toLowerCase().includes(q))) return false;
    if (mem.inactive && (m.role !== 'member' || (Number(m.last_sent_time) || Number(m.join_time) || 0) > before)) return false;
    if (badCard && (m.role !== 'member' || fits(m.card))) return false;
    return true;
  });
}

function renderMembers() {
  const box = pageBox('members');
  if (!state.groups.some(g => String(g.group_id) === mem.gid)) mem.gid = state.groups.length ? String(state.groups[0].group_id) : '';
  let opts = '';
  for (const g of state.groups) {
    const id = String(g.group_id);
    opts += '<option value="' + esc(id) + '"' + (id === mem.gid ? ' selected' : '') + '>' + esc(String(g.group_name ?? '') + '（' + id + '）') + '</option>';
  }
  let lengths = '';
  for (const [sec, label] of MUTE_LENGTHS) lengths += '<option value="' + sec + '"' + (sec === mem.duration ? ' selected' : '') + '>' + label + '</option>';
  const noGroup = disabledAttr(!mem.gid);
  box.innerHTML =
    '<div class="card member-tools">' +
    '<div class="toolbar">' +
    '<select id="memGroup" class="group-pick"' + noGroup + '>' + opts + '</select>' +
    '<button type="button" class="btn pri" id="memLoad"' + noGroup + '>加载成员</button>' +
    '<input id="memSearch" type="search" class="grow" placeholder="搜索昵称 / 群名片 / QQ">' +
    '<button type="button" class="btn" id="memMuteAll"' + noGroup + '>全员禁言</button>' +
    '<button type="button" class="btn" id="memUnmuteAll"' + noGroup + '>解除全员禁言</button>' +
    '</div>' +
    '<div class="toolbar">' +
    '<label class="check"><input id="memInactive" type="checkbox"' + checkedAttr(mem.inactive) + '>只看</label>' +
    '<input id="memDays" type="number" min="1" class="num-sm">' +
    '<span>天没发言的（不含群主和管理员）</span>' +
    '<label class="check" id="memBadCardWrap"' + (cardRuleOn() ? '' : ' hidden') + '><input id="memBadCard" type="checkbox"' +
    checkedAttr(mem.badCard) + '>只看群名片不规范的</label>' +
    '</div>' +
    '<div class="toolbar actions">' +
    '<span id="memSelCount" class="sel-count"></span>' +
    '<select id="memDuration">' + lengths + '</select>' +
    '<button type="button" class="btn" data-batch="ban">禁言</button>' +
    '<button type="button" class="btn" data-batch="unban">解除禁言</button>' +
    '<button type="button" class="btn danger" data-batch="kick">移出群</button>' +
    '<label class="check"><input id="memReject" type="checkbox"' + checkedAttr(mem.reject) + '>拒绝再次加群</label>' +
    '<button type="button" class="btn danger" id="memBlackKick">拉黑并移出</button>' +
    '</div></div>' +
    '<div class="card flush"><div class="tbl-wrap member-scroll"><table class="tbl members">' +
    '<thead><tr><th class="sel"><input type="checkbox" id="memAll" aria-label="全选"></th><th>QQ</th><th>昵称</th><th>群名片</th>' +
    '<th>身份</th><th>最后发言</th><th>入群时间</th><th></th></tr></thead>' +
    '<tbody id="memberRows"></tbody></table></div></div>';

  $('#memGroup').addEventListener('change', e => { mem.gid = e.target.value; loadMembers(); });
  $('#memLoad').addEventListener('click', loadMembers);
  const search = $('#memSearch');
  search.value = mem.q;
  search.addEventListener('input', () => { mem.q = search.value; drawMemberRows(); });
  const days = $('#memDays');
  days.value = mem.days;
  const filterChanged = () => { state.selected = new Set(); drawMemberRows(); };
  days.addEventListener('input', () => { mem.days = days.value; if (mem.inactive) filterChanged(); });
  $('#memInactive').addEventListener('change', e => { mem.inactive = e.target.checked; filterChanged(); });
  $('#memBadCard').addEventListener('change', e => { mem.badCard = e.target.checked; filterChanged(); });
  $('#memDuration').addEventListener('change', e => { mem.duration = Number(e.target.value); });
  $('#memReject').addEventListener('change', e => { mem.reject = e.target.checked; });
  $('#memMuteAll').addEventListener('click', () => wholeBan(true));
  $('#memUnmuteAll').addEventListener('click', () => wholeBan(false));
  $('#memBlackKick').addEventListener('click', blacklistAndKick);
  for (const b of $$('[data-batch]', box)) b.addEventListener('click', () => confirmBatch(b.getAttribute('data-batch')));
  $('#memAll').addEventListener('change', e => selectDrawn(e.target.checked));
  const rows = $('#memberRows');
  rows.addEventListener('change', e => {
    const c = e.target.closest('input[data-uid]');
    if (!c) return;
    const uid = Number(c.getAttribute('data-uid'));
    if (c.checked) state.selected.add(uid);
    else state.selected.delete(uid);
    drawSelection();
  });
  rows.addEventListener('click', e => {
    const b = e.target instanceof Element ? e.target.closest('[data-card]') : null;
    if (b) editCard(Number(b.getAttribute('data-card')));
  });
  drawMemberRows();
}

function memberRow(m, fits) {
  const uid = esc(m.user_id);
  return '<tr data-row="' + uid + '"' + (fits(m.card) ? '' : ' class="warn"') + '>' +
    '<td class="sel"><input type="checkbox" data-uid="' + uid + '"' + checkedAttr(state.selected.has(Number(m.user_id))) + '></td>' +
    '<td class="mono">' + uid + '</td><td>' + esc(m.nickname) + '</td><td class="card-cell">' + esc(m.card) + '</td>' +
    '<td>' + esc(ROLE_NAMES[m.role] ?? m.role) + '</td><td>' + esc(fmtTime(m.last_sent_time)) + '</td>' +
    '<td>' + esc(fmtTime(m.join_time)) + '</td>' +
    '<td><button type="button" class="btn sm" data-card="' + uid + '">改名片</button></td></tr>';
}

// Thousands of rows with their controls take the browser seconds to lay out, so
// the first rows go in at once and the rest follow in slices between frames:
// the table shows quickly and the page answers clicks meanwhile.
const MEMBER_FIRST_ROWS = 40;
const MEMBER_SLICE_ROWS = 250;

function drawMemberRows() {
  const body = $('#memberRows');
  if (!body) return;
  const draw = ++mem.draw;
  if (!membersLoaded()) {
    mem.drawn = [];
    resetMemberTable();
    drawSelection();
    return;
  }
  const shown = visibleMembers();
  const drawn = shown.slice(0, MEMBER_ROWS_MAX);
  mem.drawn = drawn;
  drawSelection();
  if (!shown.length) {
    body.innerHTML = '<tr><td class="empty" colspan="8">无成员</td></tr>';
    return;
  }
  const fits = cardChecker();
  const slice = (from, to) => {
    let html = '';
    for (const m of drawn.slice(from, to)) html += memberRow(m, fits);
    if (to >= drawn.length && shown.length > drawn.length) {
      html += '<tr class="more"><td class="empty" colspan="8">共 ' + shown.length + ' 人，只显示前 ' + MEMBER_ROWS_MAX + ' 人，请用搜索或筛选缩小范围</td></tr>';
    }
    return html;
  };
  body.innerHTML = slice(0, MEMBER_FIRST_ROWS);
  const more = from => {
    if (draw !== mem.draw || from >= drawn.length) return;
    body.insertAdjacentHTML('beforeend', slice(from, from + MEMBER_SLICE_ROWS));
    setTimeout(() => more(from + MEMBER_SLICE_ROWS), 0);
  };
  if (drawn.length > MEMBER_FIRST_ROWS) requestAnimationFrame(() => setTimeout(() => more(MEMBER_FIRST_ROWS), 0));
}

function drawSelection() {
  const count = $('#memSelCount');
  if (count) count.textContent = '已选 ' + state.selected.size + ' 人';
  const all = $('#memAll');
  if (all) all.checked = mem.drawn.length > 0 && mem.drawn.every(m => state.selected.has(Number(m.user_id)));
}

function selectDrawn(on) {
  for (const m of mem.drawn) {
    if (on) state.selected.add(Number(m.user_id));
    else state.selected.delete(Number(m.user_id));
  }
  for (const c of $$('#memberRows input[data-uid]')) c.checked = on;
  drawSelection();
}

async function loadMembers() {
  const acc = state.cur;
  const gid = mem.gid;
  if (!acc || !gid) return;
  const n = ++mem.load;
  const body = $('#memberRows');
  mem.draw++;
  if (body) body.innerHTML = '<tr><td class="empty" colspan="8">加载中…</td></tr>';
  const list = await run(() => req('GET', groupPath(gid, '/members', acc)));
  if (state.cur !== acc || mem.gid !== gid || mem.load !== n) return;
  if (list !== undefined) {
    state.members = sortMembers(Array.isArray(list) ? list : []);
    state.selected = new Set();
    mem.list = state.members;
    mem.acc = acc;
    mem.loadedGid = gid;
  }
  drawMemberRows();
}

function confirmBatch(action) {
  if (!membersLoaded() || !state.selected.size) {
    toast('请先勾选成员', true);
    return;
  }
  if (!confirm('确定对 ' + state.selected.size + ' 人执行“' + BATCH_NAMES[action] + '”？')) return;
  runBatch(action, action === 'kick' && mem.reject);
}

async function runBatch(action, reject) {
  const acc = state.cur;
  const gid = mem.loadedGid;
  const ids = Array.from(state.selected);
  const name = BATCH_NAMES[action];
  toast('正在' + name + ' ' + ids.length + ' 人…');
  const r = await run(() => req('POST', groupPath(gid, '/batch', acc), { action, user_ids: ids, duration: mem.duration, reject }));
  if (!r) return;
  const t = tally(r.results);
  toast(name + '完成：成功 ' + t.ok + '，失败 ' + t.failed + t.tail, t.failed > 0);
  if (action === 'kick' && state.cur === acc && mem.gid === gid) loadMembers();
}

async function blacklistAndKick() {
  if (!membersLoaded() || !state.selected.size) {
    toast('请先勾选成员', true);
    return;
  }
  const ids = Array.from(state.selected);
  const reason = await ask('把 ' + ids.length + ' 人加入黑名单并移出本群', '原因（可选）', '', 1);
  if (reason === undefined) return;
  const list = await run(() => req('POST', '/api/blacklist', { qq: ids, reason }));
  if (!list) return;
  state.blacklist = Array.isArray(list) ? list : [];
  await runBatch('kick', true);
}

async function wholeBan(enable) {
  const gid = mem.gid;
  if (!gid || !confirm((enable ? '开启' : '解除') + '全员禁言？')) return;
  const r = await run(() => req('POST', groupPath(gid, '/whole_ban'), { enable }));
  if (r) toast(enable ? '已开启全员禁言' : '已解除全员禁言');
}

async function editCard(uid) {
  const acc = state.cur;
  const gid = mem.loadedGid;
  const list = state.members;
  const m = list.find(x => Number(x.user_id) === uid);
  if (!m) return;
  const text = await ask('修改 ' + (m.nickname || uid) + ' 的群名片', '留空 = 清除群名片', m.card || '', 1);
  if (text === undefined) return;
  const r = await run(() => req('POST', groupPath(gid, '/card', acc), { user_id: uid, card: text }));
  if (!r) return;
  m.card = text.trim();
  const row = state.members === list ? $('#memberRows tr[data-row="' + uid + '"]') : null;
  if (row) {
    $('.card-cell', row).textContent = m.card;
    row.classList.toggle('warn', !cardChecker()(m.card));
  }
  toast('群名片已修改');
}

// ---------- keyword rules ----------

const RULE_TYPES = [['reply', '自动回复'], ['ban', '违规词']];
const RULE_MATCHES = [['contains', '包含'], ['exact', '完全等于'], ['regex', '正则']];

// The rules being edited; saved only by "保存".
const rulesDraft = { rules: [] };

function optionsHTML(pairs, value) {
  return pairs.map(([v, label]) => '<option value="' + esc(v) + '"' + (v === value ? ' selected' : '') + '>' + esc(label) + '</option>').join('');
}

function renderRules() {
  const s = state.settings;
  rulesDraft.rules = s && Array.isArray(s.rules) ? structuredClone(s.rules) : [];
  pageBox('rules').innerHTML =
    '<div class="card">' +
    '<div class="toolbar">' +
    '<button type="button" class="btn" id="ruleAdd">新增规则</button>' +
    '<span class="spacer"></span>' +
    '<label class="inline">自动回复冷却<input id="ruleCooldown" type="number" min="0" max="3600" class="num-sm">秒</label>' +
    '<button type="button" class="btn pri" id="ruleSave"' + disabledAttr(!s) + '>保存</button>' +
    '</div>' +
    '<p class="hint">从上到下匹配，只执行第一条命中的规则。违规词规则不处罚群主、管理员和白名单。回复内容可用 {at} {qq} {name}； ' +
    '想随机回复，就在几条回复之间单独写一行 <code>---</code>；点“插入图片”可以回复图片。</p>' +
    '</div>' +
    '<div id="ruleList" class="rule-list"></div>';
  $('#ruleCooldown').value = s ? s.autoReplyCooldown : '';
  $('#ruleAdd').addEventListener('click', () => {
    rulesDraft.rules.push({ enabled: true, type: 'reply', match: 'contains', keyword: '', reply: '', recall: true, muteSeconds: 600, groups: [] });
    drawRules();
  });
  $('#ruleSave').addEventListener('click', saveRules);
  const list = $('#ruleList');
  const edit = e => {
    const f = e.target.closest('[data-k]');
    const block = f && f.closest('[data-rule]');
    if (!block) return;
    const rule = rulesDraft.rules[Number(block.getAttribute('data-rule'))];
    const k = f.getAttribute('data-k');
    if (f.type === 'checkbox') rule[k] = f.checked;
    else if (f.type === 'number') rule[k] = num(f);
    else if (f.multiple) rule[k] = Array.from(f.selectedOptions, o => Number(o.value));
    else rule[k] = f.value;
    if (k === 'type' && e.type === 'change') drawRules();
  };
  list.addEventListener('input', edit);
  list.addEventListener('change', edit);
  list.addEventListener('click', e => {
    const t = e.target instanceof Element ? e.target : null;
    const block = t && t.closest('[data-rule]');
    if (!block) return;
    const i = Number(block.getAttribute('data-rule'));
    const r = rulesDraft.rules;
    const mv = t.closest('[data-move]');
    if (mv) {
      const j = i + Number(mv.getAttribute('data-move'));
      if (j < 0 || j >= r.length) return;
      [r[i], r[j]] = [r[j], r[i]];
      drawRules();
    } else if (t.closest('[data-del]')) {
      r.splice(i, 1);
      drawRules();
    }
  });
  drawRules();
}

function drawRules() {
  const box = $('#ruleList');
  if (!box) return;
  const rules = rulesDraft.rules;
  if (!rules.length) {
    box.innerHTML = '<div class="card empty">还没有规则</div>';
    return;
  }
  const managed = managedList();
  const size = Math.min(4, Math.max(2, managed.length));
  let html = '';
  rules.forEach((r, i) => {
    const ban = r.type === 'ban';
    const groups = new Set((r.groups || []).map(Number));
    let opts = '';
    for (const g of managed) opts += '<option value="' + esc(g) + '"' + (groups.has(Number(g)) ? ' selected' : '') + '>' + esc(groupName(g)) + '</option>';
    html += '<div class="card rule" data-rule="' + i + '">' +
      '<div class="toolbar">' +
      '<label class="switch" title="启用"><input type="checkbox" data-k="enabled"' + checkedAttr(r.enabled) + '><i></i></label>' +
      '<select data-k="type">' + optionsHTML(RULE_TYPES, ban ? 'ban' : 'reply') + '</select>' +
      '<select data-k="match">' + optionsHTML(RULE_MATCHES, r.match === 'exact' || r.match === 'regex' ? r.match : 'contains') + '</select>' +
      '<input type="text" data-k="keyword" class="grow" placeholder="关键词" value="' + esc(r.keyword) + '">' +
      '<button type="button" class="btn sm" data-move="-1"' + disabledAttr(i === 0) + ' aria-label="上移">↑</button>' +
      '<button type="button" class="btn sm" data-move="1"' + disabledAttr(i === rules.length - 1) + ' aria-label="下移">↓</button>' +
      '<button type="button" class="btn sm danger" data-del>删除</button>' +
      '</div>' +
      '<textarea data-k="reply" rows="3" placeholder="' + (ban ? '警告语（可留空）' : '回复内容') + '">' + esc(r.reply) + '</textarea>' +
      '<div class="toolbar">' +
      '<button type="button" class="btn sm" data-pic="">插入图片</button>' +
      (ban ? '<label class="check"><input type="checkbox" data-k="recall"' + checkedAttr(r.recall) + '>撤回消息</label>' +
        '<label class="inline">禁言<input type="number" data-k="muteSeconds" min="0" class="num-sm" value="' + esc(r.muteSeconds ?? 0) + '">秒</label>' : '') +
      '</div>' +
      '<div class="rule-groups"><select multiple data-k="groups" size="' + size + '">' + opts + '</select>' +
      '<span class="hint">不选 = 全部托管群（按住 Ctrl 多选）</span></div>' +
      '</div>';
  });
  box.innerHTML = html;
}

async function saveRules() {
  const acc = state.cur;
  const blank = rulesDraft.rules.filter(r => !String(r.keyword ?? '').trim()).length;
  if (blank && !confirm('有 ' + blank + ' 条规则没填关键词，保存时会被丢弃，继续？')) return;
  // A keyword of spaces alone would be kept by the server and match nearly every
  // message; sent empty, it is dropped as the warning says.
  const rules = rulesDraft.rules.map(r => (String(r.keyword ?? '').trim() ? r : { ...r, keyword: '' }));
  const s = await saveSettings({ rules, autoReplyCooldown: num($('#ruleCooldown')) }, '规则已保存');
  if (s && state.cur === acc && state.tab === 'rules') renderRules();
}

// ---------- protection ----------

function renderProtect() {
  const s = state.settings;
  const sp = (s && s.antiSpam) || {};
  const ad = (s && s.adBlock) || {};
  const nb = (s && s.newbie) || {};
  const cr = (s && s.cardRule) || {};
  const n = (id, v, min, max) => '<input id="' + id + '" type="number" class="num-sm"' + (min != null ? ' min="' + min + '"' : '') +
    (max != null ? ' max="' + max + '"' : '') + ' value="' + esc(v ?? '') + '">';
  const c = (id, on, label) => '<label class="check"><input id="' + id + '" type="checkbox"' + checkedAttr(on) + '>' + label + '</label>';
  const head = (title, id, on) => '<div class="card-head"><h3>' + title + '</h3>' + (id ? switchHTML(id, on) : '') + '</div>';
  pageBox('protect').innerHTML =
    '<div class="card"><div class="toolbar">' +
    '<p class="hint grow">以下防护只针对普通成员，群主、管理员和白名单不受影响。</p>' +
    '<button type="button" class="btn pri" id="protSave"' + disabledAttr(!s) + '>保存</button>' +
    '</div></div>' +
    '<div class="cards">' +
    '<div class="card">' + head('刷屏检测', 'spamOn', sp.enabled) + '<div class="form">' +
    '<div class="line">' + n('spamWindow', sp.windowSec, 1) + '秒内发超过' + n('spamMax', sp.maxMsgs, 2) + '条</div>' +
    '<div class="line">连续发同样内容' + n('spamRepeat', sp.repeatMax, 0) + '次（0 = 不检测）</div>' +
    '<div class="line">处理：禁言' + n('spamMute', sp.muteSeconds, 0) + '秒' + c('spamRecall', sp.recall, '撤回该条') + '</div>' +
    '</div></div>' +
    '<div class="card">' + head('广告拦截', 'adOn', ad.enabled) + '<div class="form">' +
    '<div class="line">拦截：' + c('adLink', ad.link, '网址') + c('adCard', ad.card, '分享卡片/小程序/推荐名片') + c('adForward', ad.forward, '合并转发') + '</div>' +
    '<label class="field"><span>放行的网址域名（每行一个，例如 qq.com）</span>' +
    '<textarea id="adDomains" rows="3">' + esc((ad.allowDomains || []).join('\n')) + '</textarea></label>' +
    '<div class="line">处理：' + c('adRecall', ad.recall, '撤回') + '<span>禁言</span>' + n('adMute', ad.muteSeconds, 0) + '秒（0 = 不禁言）</div>' +
    '<label class="field"><span>警告语（留空不发）</span><input id="adWarn" type="text" value="' + esc(ad.warn) + '"></label>' +
    '</div></div>' +
    '<div class="card">' + head('新人观察期', 'newbieOn', nb.enabled) + '<div class="form">' +
    '<div class="line">入群后先禁言' + n('newbieMute', nb.muteSeconds, 0) + '秒（0 = 不禁言）</div>' +
    '<div class="line">入群' + n('newbieNoLink', nb.noLinkMinutes, 0) + '分钟内不许发链接和卡片（发了自动撤回）</div>' +
    '<p class="hint">面板重启后，重启前入群的新人不再算在观察期内。</p>' +
    '</div></div>' +
    '<div class="card">' + head('群名片规范', 'cardOn', cr.enabled) + '<div class="form">' +
    '<label class="field"><span>格式（正则）</span><input id="cardPattern" type="text" class="mono" placeholder="^.+-.+$" value="' + esc(cr.pattern) + '"></label>' +
    '<p class="hint">“xxx-xxx”格式填 <code>^.+-.+$</code>；只允许固定几个城市可以写 <code>^(北京|上海|广州)-.+$</code></p>' +
    '<label class="field"><span>提醒语</span><input id="cardRemind" type="text" value="' + esc(cr.remind) + '"></label>' +
    '<div class="line">同一人每' + n('cardCooldown', cr.cooldownHours, 1) + '小时最多提醒一次</div>' +
    '<p class="hint">不合规的成员发言时会被提醒；在“成员管理”里可以筛选出来，并手动帮他改名片。</p>' +
    '</div></div>' +
    '<div class="card">' + head('白名单') + '<div class="form">' +
    '<label class="field"><span>每行一个 QQ 号，这些人不受防护和违规词处罚</span>' +
    '<textarea id="whitelist" rows="5">' + esc(((s && s.whitelist) || []).join('\n')) + '</textarea></label>' +
    '</div></div>' +
    '</div>';
  $('#protSave').addEventListener('click', saveProtect);
}

async function saveProtect() {
  const acc = state.cur;
  const on = id => $('#' + id).checked;
  const v = id => num($('#' + id));
  const pattern = $('#cardPattern').value.trim();
  if (pattern && !pageRegex(pattern)) {
    toast('群名片格式不是有效的正则', true);
    return;
  }
  const s = await saveSettings({
    antiSpam: { enabled: on('spamOn'), windowSec: v('spamWindow'), maxMsgs: v('spamMax'), repeatMax: v('spamRepeat'), muteSeconds: v('spamMute'), recall: on('spamRecall') },
    adBlock: {
      enabled: on('adOn'), link: on('adLink'), card: on('adCard'), forward: on('adForward'),
      allowDomains: lines($('#adDomains').value), recall: on('adRecall'), muteSeconds: v('adMute'), warn: $('#adWarn').value,
    },
    newbie: { enabled: on('newbieOn'), muteSeconds: v('newbieMute'), noLinkMinutes: v('newbieNoLink') },
    cardRule: { enabled: on('cardOn'), pattern, remind: $('#cardRemind').value, cooldownHours: v('cardCooldown') },
    whitelist: qqList($('#whitelist').value),
  }, '防护设置已保存');
  if (s && state.cur === acc && state.tab === 'protect') renderProtect();
}

// ---------- join review and welcome ----------

function renderJoin() {
  const s = state.settings;
  pageBox('join').innerHTML = '<div class="cards"><div class="card" id="joinReviewCard"></div><div class="card" id="welcomeCard"></div></div>';
  drawJoinReview(s && s.joinReview);
  drawWelcome(s && s.welcome);
}

function drawJoinReview(jr) {
  const box = $('#joinReviewCard');
  if (!box) return;
  const r = jr || {};
  box.innerHTML =
    '<div class="card-head"><h3>自动审核加群申请</h3>' + switchHTML('jrOn', r.enabled) + '</div><div class="form">' +
    '<label class="field"><span>验证信息包含以下任意一个词就自动同意（每行一个；留空 = 通过等级检查的都同意）</span>' +
    '<textarea id="jrKeywords" rows="4">' + esc((r.keywords || []).join('\n')) + '</textarea></label>' +
    '<div class="line">QQ 等级低于<input id="jrLevel" type="number" min="0" max="64" class="num-sm" value="' + esc(r.minLevel ?? 0) + '">级直接拒绝（0 = 不限）</div>' +
    '<div class="line">验证信息不匹配时：' +
    '<label class="check"><input type="radio" name="jrNoMatch" value="ignore"' + checkedAttr(r.noMatch !== 'reject') + '>留给人工处理</label>' +
    '<label class="check"><input type="radio" name="jrNoMatch" value="reject"' + checkedAttr(r.noMatch === 'reject') + '>自动拒绝</label></div>' +
    '<label class="field"><span>拒绝理由</span><input id="jrReason" type="text" value="' + esc(r.rejectReason) + '"></label>' +
    '<p class="hint">黑名单里的人总会被自动拒绝，不管有没有开启审核。</p>' +
    '<div class="card-foot"><button type="button" class="btn pri" id="jrSave"' + disabledAttr(!jr) + '>保存</button></div></div>';
  $('#jrSave').addEventListener('click', async () => {
    const acc = state.cur;
    const s = await saveSettings({
      joinReview: {
        enabled: $('#jrOn').checked,
        keywords: lines($('#jrKeywords').value),
        minLevel: num($('#jrLevel')),
        noMatch: $('input[name="jrNoMatch"]:checked').value,
        rejectReason: $('#jrReason').value,
      },
    }, '入群审核已保存');
    if (s && state.cur === acc) drawJoinReview(s.joinReview);
  });
}

function drawWelcome(wc) {
  const box = $('#welcomeCard');
  if (!box) return;
  const w = wc || {};
  box.innerHTML =
    '<div class="card-head"><h3>新成员入群欢迎</h3>' + switchHTML('wcOn', w.enabled) + '</div><div class="form">' +
    '<textarea id="wcMessage" rows="6">' + esc(w.message) + '</textarea>' +
    '<div class="toolbar"><button type="button" class="btn sm" data-pic="wcMessage">插入图片</button></div>' +
    '<p class="hint">可用变量：{at} @新成员，{qq} QQ 号，{name} 昵称。多条随机：中间单独写一行 ---。</p>' +
    '<div class="card-foot"><button type="button" class="btn pri" id="wcSave"' + disabledAttr(!wc) + '>保存</button></div></div>';
  $('#wcSave').addEventListener('click', async () => {
    const acc = state.cur;
    const s = await saveSettings({ welcome: { enabled: $('#wcOn').checked, message: $('#wcMessage').value } }, '欢迎设置已保存');
    if (s && state.cur === acc) drawWelcome(s.welcome);
  });
}

// ---------- blacklist ----------

// Numbers whose sweep is still running, so a redraw keeps their button busy.
const sweeping = new Set();

async function renderBlacklist() {
  pageBox('blacklist').innerHTML =
    '<div class="card"><h3>添加到黑名单（所有账号共用）</h3><div class="form">' +
    '<textarea id="blQQ" rows="3" placeholder="QQ 号，多个用空格或换行分隔"></textarea>' +
    '<div class="toolbar"><input id="blReason" type="text" class="grow" placeholder="原因（可选）">' +
    '<button type="button" class="btn pri" id="blAdd">添加</button></div>' +
    '<p class="hint">黑名单成员：加群申请自动拒绝；进群或在托管群发言会被自动移出。点“从所有群移出”可立即在所有在线账号的托管群里查找并移出。</p>' +
    '</div></div>' +
    '<div class="card flush"><div class="tbl-wrap"><table class="tbl">' +
    '<thead><tr><th>QQ</th><th>原因</th><th>加入时间</th><th></th></tr></thead>' +
    '<tbody id="blRows"></tbody></table></div></div>';
  $('#blAdd').addEventListener('click', addBlacklist);
  $('#blRows').addEventListener('click', e => {
    const t = e.target instanceof Element ? e.target : null;
    const sw = t && t.closest('[data-sweep]');
    if (sw) sweepBlacklisted(sw.getAttribute('data-sweep'));
    const rm = t && t.closest('[data-unblack]');
    if (rm) removeBlacklist(rm.getAttribute('data-unblack'));
  });
  drawBlacklistRows();
  const list = await run(() => req('GET', '/api/blacklist'));
  if (list === undefined) return;
  state.blacklist = Array.isArray(list) ? list : [];
  drawBlacklistRows();
}

function drawBlacklistRows() {
  const body = $('#blRows');
  if (!body) return;
  if (!state.blacklist.length) {
    body.innerHTML = '<tr><td class="empty" colspan="4">黑名单为空</td></tr>';
    return;
  }
  let html = '';
  for (const b of state.blacklist.slice().reverse()) {
    const qq = esc(b.qq);
    const busy = sweeping.has(String(b.qq));
    html += '<tr><td class="mono">' + qq + '</td><td>' + esc(b.reason) + '</td><td>' + esc(fmtTime(b.addedAt)) + '</td>' +
      '<td class="ops"><button type="button" class="btn sm" data-sweep="' + qq + '"' + disabledAttr(busy) + '>' + (busy ? '查找中…' : '从所有群移出') + '</button>' +
      '<button type="button" class="btn sm danger" data-unblack="' + qq + '">移除</button></td></tr>';
  }
  body.innerHTML = html;
}

async function addBlacklist() {
  const box = $('#blQQ');
  const reason = $('#blReason');
  const qq = qqList(box.value);
  if (!qq.length) {
    toast('请填写 QQ 号', true);
    return;
  }
  const list = await run(() => req('POST', '/api/blacklist', { qq, reason: reason.value }));
  if (list === undefined) return;
  state.blacklist = Array.isArray(list) ? list : [];
  drawBlacklistRows();
  box.value = '';
  reason.value = '';
  toast('已加入 ' + qq.length + ' 人');
}

async function removeBlacklist(qq) {
  const list = await run(() => req('DELETE', '/api/blacklist/' + encodeURIComponent(qq)));
  if (list === undefined) return;
  state.blacklist = Array.isArray(list) ? list : [];
  drawBlacklistRows();
  toast('已移出黑名单');
}

async function sweepBlacklisted(qq) {
  if (sweeping.has(qq)) return;
  if (!confirm('在所有在线账号的托管群里查找 ' + qq + ' 并移出？群多时需要一些时间。')) return;
  sweeping.add(qq);
  drawBlacklistRows();
  const r = await run(() => req('POST', '/api/blacklist/' + encodeURIComponent(qq) + '/sweep'));
  sweeping.delete(qq);
  drawBlacklistRows();
  if (!r) return;
  const t = tally(r.results);
  if (!t.count) toast('没有在任何托管群里找到此人');
  else toast('在 ' + t.count + ' 个群找到：移出 ' + t.ok + '，失败 ' + t.failed + t.tail, t.failed > 0);
}

// =====================================================================
// System page: account editor, start at log-on, offline alert, settings
// copy, AI settings, backup and restore.
// =====================================================================

const COPY_PARTS = [
  ['rules', '关键词规则', true], ['protect', '防护设置', true], ['joinReview', '入群审核', true],
  ['welcome', '入群欢迎', true], ['schedules', '定时任务', false], ['broadcast', '群通知限额', false],
];
const ACCOUNTS_MAX = 10;
const AI_KEY_EXAMPLE = 'sk-xxxxxxxxxxxxxxxx';
const AI_TEST_PROMPT = '写一句简短的群聊早安问候，用来测试接口是否正常';

// gen: number of the newest drawing, so answers for an older one are dropped;
// rows: the account editor's working copy, null until the list has loaded.
const sys = { gen: 0, rows: null };

function renderSystem() {
  const gen = ++sys.gen;
  sys.rows = null;
  pageBox('system').innerHTML =
    '<div class="cards">' +
    '<div class="card wide" id="sysAccounts"><div class="card-head"><h3>QQ 账号连接</h3></div>' +
    '<p class="hint">本软件通过 NapCat（OneBot v11）连接 QQ：先在 NapCat 里登录好 QQ，并开启“正向 WebSocket”，再把它的地址（例如 ws://127.0.0.1:3001）和 token 填在这里。最多 10 个号，保存后程序会自动重启一次。</p>' +
    '<div id="sysAccRows" class="acc-rows"></div>' +
    '<div class="toolbar"><button type="button" class="btn" id="sysAccAdd" disabled>＋ 添加账号</button>' +
    '<span class="spacer"></span><button type="button" class="btn pri" id="sysAccSave" disabled>保存并重启</button></div></div>' +

    '<div class="card" id="sysApp"><div class="card-head"><h3>开机自动启动</h3>' + switchHTML('sysAutostart', false, ' disabled') + '</div>' +
    '<p class="hint">打开后，电脑开机登录就会在后台运行（只显示右下角托盘图标），定时通知和自动回复不会因为忘了打开而漏掉。</p>' +
    '<p class="muted app-line" id="sysAppLine"></p></div>' +

    '<div class="card" id="sysAlert"><div class="card-head"><h3>掉线提醒（所有账号共用）</h3></div><div class="form">' +
    '<div class="line"><label class="check"><input id="alertOn" type="checkbox">某个号断线超过</label>' +
    '<input id="alertDelay" type="number" min="1" class="num-sm">分钟，就用另一个在线的号私聊通知</div>' +
    '<label class="field"><span>接收提醒的 QQ</span><input id="alertQQ" type="text" inputmode="numeric" placeholder="你的个人 QQ"></label>' +
    '<p class="hint">接收人需要是发提醒那个号的好友。只有一个号或所有号都掉线时无法提醒。恢复连接时也会通知。</p>' +
    '<div class="card-foot"><button type="button" class="btn pri" id="alertSave" disabled>保存</button></div></div></div>' +

    '<div class="card" id="sysCopy"><div class="card-head"><h3>把当前账号的设置复制到其他号</h3></div><div class="form">' +
    '<div class="line" id="copyParts"></div><div class="line" id="copyTargets"></div>' +
    '<p class="hint">会覆盖目标账号的对应设置。只对特定群生效的规则和定时任务，只保留目标号也托管的群，一个都没有就不复制。托管群不复制。</p>' +
    '<div class="card-foot"><button type="button" class="btn pri" id="copyRun">复制</button></div></div></div>' +

    '<div class="card" id="sysAI"><div class="card-head"><h3>AI 设置（所有账号共用）</h3></div><div class="form">' +
    '<label class="field"><span>接口地址</span><input id="aiBase" type="text" placeholder="https://api.deepseek.com/v1"></label>' +
    '<label class="field"><span>API 密钥</span><input id="aiKey" type="password" autocomplete="new-password" placeholder="' + AI_KEY_EXAMPLE + '"></label>' +
    '<label class="field"><span>模型</span><input id="aiModel" type="text" placeholder="deepseek-chat"></label>' +
    '<div class="line">每条最多<input id="aiMaxLen" type="number" min="20" max="1500" class="num-sm">字</div>' +
    '<label class="field"><span>统一风格要求（可选）</span><textarea id="aiPersona" rows="2" placeholder="例如：语气亲切自然，像朋友聊天，少用感叹号"></textarea></label>' +
    '<p class="hint">支持任何兼容 OpenAI 格式（chat/completions）的服务，例如 DeepSeek、通义千问、Kimi、智谱。密钥只保存在本机数据文件夹，不会再显示，也不会写进备份。价格、时间等事实只会来自你提供的素材，AI 不会自己编。</p>' +
    '<div class="card-foot"><span class="muted grow" id="aiKeyLine"></span>' +
    '<button type="button" class="btn" id="aiClear" disabled>清除密钥</button>' +
    '<button type="button" class="btn" id="aiTest" disabled>测试</button>' +
    '<button type="button" class="btn pri" id="aiSave" disabled>保存</button></div></div></div>' +

    '<div class="card" id="sysBackup"><div class="card-head"><h3>备份与恢复</h3></div>' +
    '<p class="hint">备份所有账号的设置、黑名单和掉线提醒设置；不含 config.json 里的密码和 token。</p>' +
    '<div class="card-foot"><a class="btn" id="backupLink" href="/api/backup" download>下载备份</a>' +
    '<button type="button" class="btn" id="restoreBtn">从备份恢复</button>' +
    '<input type="file" id="restoreFile" accept=".json" hidden></div></div>' +
    '</div>';

  drawCopyCard();
  wireSystem();
  const fresh = () => gen === sys.gen;
  run(() => req('GET', '/api/config/accounts')).then(r => {
    if (!r || !fresh()) return;
    sys.rows = (Array.isArray(r.accounts) ? r.accounts : []).map(a => ({ id: a.id, name: a.name || '', url: a.url || '', token: '', hasToken: !!a.hasToken }));
    drawAccountRows();
    $('#sysAccAdd').disabled = false;
    $('#sysAccSave').disabled = false;
  });
  run(() => req('GET', '/api/app')).then(r => { if (r && fresh()) drawApp(r); });
  run(() => req('GET', '/api/global')).then(r => {
    if (!r || !fresh()) return;
    $('#alertOn').checked = !!r.enabled;
    $('#alertDelay').value = r.delayMin ?? '';
    $('#alertQQ').value = Number(r.notifyQQ) ? String(r.notifyQQ) : '';
    $('#alertSave').disabled = false;
  });
  run(() => req('GET', '/api/ai')).then(r => {
    if (!r || !fresh()) return;
    drawAI(r);
    for (const id of ['aiSave', 'aiTest', 'aiClear']) $('#' + id).disabled = false;
  });
}

function wireSystem() {
  $('#sysAccAdd').addEventListener('click', () => {
    if (!sys.rows) return;
    if (sys.rows.length >= ACCOUNTS_MAX) {
      toast('最多 10 个账号', true);
      return;
    }
    sys.rows.push({ id: '', name: '', url: 'ws://127.0.0.1:' + (3001 + sys.rows.length), token: '', hasToken: false });
    drawAccountRows();
  });
  const rows = $('#sysAccRows');
  rows.addEventListener('input', e => {
    const f = e.target.closest('[data-k]');
    const row = f && f.closest('[data-i]');
    if (row) sys.rows[Number(row.getAttribute('data-i'))][f.getAttribute('data-k')] = f.value;
  });
  rows.addEventListener('click', e => {
    const del = e.target instanceof Element ? e.target.closest('[data-del]') : null;
    const row = del && del.closest('[data-i]');
    if (!row) return;
    const i = Number(row.getAttribute('data-i'));
    const a = sys.rows[i];
    if (a.id && !confirm('删除“' + (a.name || a.url) + '”？它的设置数据会保留在电脑上，重新添加同一个号不会恢复，需要的话请先备份。')) return;
    sys.rows.splice(i, 1);
    drawAccountRows();
  });
  $('#sysAccSave').addEventListener('click', saveAccountList);
  $('#sysAutostart').addEventListener('change', setAutostart);
  $('#alertSave').addEventListener('click', saveAlert);
  $('#copyRun').addEventListener('click', copySettings);
  $('#aiSave').addEventListener('click', async () => { if (await saveAI()) toast('AI 设置已保存'); });
  $('#aiTest').addEventListener('click', testAI);
  $('#aiClear').addEventListener('click', clearAIKey);
  const file = $('#restoreFile');
  $('#restoreBtn').addEventListener('click', () => file.click());
  file.addEventListener('change', () => {
    const f = file.files && file.files[0];
    file.value = ''; // the same file can be chosen again
    if (f) restoreBackup(f);
  });
}

function drawAccountRows() {
  const box = $('#sysAccRows');
  if (!box || !sys.rows) return;
  let html = '';
  sys.rows.forEach((a, i) => {
    html += '<div class="acc-row" data-i="' + i + '">' +
      '<input type="text" data-k="name" maxlength="20" placeholder="名称，如 工作号" value="' + esc(a.name) + '">' +
      '<input type="text" data-k="url" class="grow" placeholder="ws://127.0.0.1:3001" value="' + esc(a.url) + '">' +
      '<input type="password" data-k="token" autocomplete="new-password" placeholder="' + (a.hasToken ? '已保存，不改请留空' : 'Token（没有可不填）') + '" value="' + esc(a.token) + '">' +
      '<button type="button" class="btn sm danger" data-del>删除</button></div>';
  });
  box.innerHTML = html;
}

async function saveAccountList() {
  if (!sys.rows) return;
  if (sys.rows.some(a => !a.url.trim())) {
    toast('有账号没填连接地址', true);
    return;
  }
  const body = sys.rows.map(a => ({ id: a.id, name: a.name, url: a.url, accessToken: a.token }));
  const r = await run(() => req('PUT', '/api/config/accounts', body));
  if (!r) return;
  const wrap = document.createElement('div');
  wrap.className = 'restart-wrap';
  wrap.innerHTML = '<div class="restart-box"><span class="spinner"></span>正在重启，马上回来…</div>';
  document.body.append(wrap);
  await waitRestart(r.key);
}

// Waits for the program to come back after it restarts itself, then enters the
// new process with the key. A restart too quick to be seen ends the wait after
// the eighth probe.
async function waitRestart(key) {
  let gone = false;
  for (let i = 1; i <= 60; i++) {
    await new Promise(r => setTimeout(r, 700));
    let up = false;
    try {
      // a static file needs no session; the query and no-store keep every cache out
      const res = await fetch('/favicon-32.png?restart=' + Date.now() + '-' + i, { method: 'HEAD', cache: 'no-store', credentials: 'omit' });
      up = res.ok;
    } catch (e) {
      up = false;
    }
    if (!up) gone = true;
    else if (gone || i > 7) break;
  }
  location.href = '/go?k=' + encodeURIComponent(key ?? '');
}

function drawApp(r) {
  const box = $('#sysAutostart');
  box.checked = !!r.autostart;
  box.disabled = false;
  $('#sysAppLine').textContent = '版本 ' + (r.version ?? '') + ' · 数据保存在 ' + (r.dataDir ?? '');
}

async function setAutostart(e) {
  const box = e.target;
  const want = box.checked;
  const r = await run(() => req('PUT', '/api/app', { autostart: want }));
  if (!r) {
    box.checked = !want;
    return;
  }
  drawApp(r);
  toast(r.autostart ? '已设为开机自动启动' : '已取消开机自动启动');
}

async function saveAlert() {
  const enabled = $('#alertOn').checked;
  const qq = qqList($('#alertQQ').value)[0] || 0;
  if (enabled && !qq) {
    toast('请填写接收提醒的 QQ', true);
    return;
  }
  const r = await run(() => req('PUT', '/api/global', { enabled, notifyQQ: qq, delayMin: num($('#alertDelay')) }));
  if (!r) return;
  $('#alertOn').checked = !!r.enabled;
  $('#alertDelay').value = r.delayMin ?? '';
  $('#alertQQ').value = Number(r.notifyQQ) ? String(r.notifyQQ) : '';
  toast('掉线提醒已保存');
}

function drawCopyCard() {
  $('#copyParts').innerHTML = COPY_PARTS.map(([key, label, on]) =>
    '<label class="check"><input type="checkbox" data-part="' + key + '"' + checkedAttr(on) + '>' + label + '</label>').join('');
  const others = Array.from(state.accounts.values()).filter(a => a.id !== state.cur);
  $('#copyTargets').innerHTML = others.length
    ? others.map(a => '<label class="check"><input type="checkbox" data-target="' + esc(a.id) + '">' + esc(a.name || a.id) + '</label>').join('')
    : '<span class="muted">没有其他账号</span>';
}

async function copySettings() {
  const parts = $$('#copyParts input:checked').map(c => c.getAttribute('data-part'));
  const targets = $$('#copyTargets input:checked').map(c => c.getAttribute('data-target'));
  if (!parts.length || !targets.length || !state.cur) {
    toast('请选择要复制的内容和目标账号', true);
    return;
  }
  const a = curAccount();
  if (!confirm('把“' + ((a && a.name) || state.cur) + '”的设置复制到 ' + targets.length + ' 个账号？会覆盖它们的对应设置。')) return;
  const r = await run(() => req('POST', accURL('/copy'), { parts, targets }));
  if (r) toast('已复制到：' + (Array.isArray(r.done) ? r.done : []).join('、'));
}

function drawAI(r) {
  $('#aiBase').value = r.baseURL ?? '';
  $('#aiModel').value = r.model ?? '';
  $('#aiMaxLen').value = r.maxLen ?? '';
  $('#aiPersona').value = r.persona ?? '';
  const key = $('#aiKey');
  key.value = '';
  key.placeholder = r.hasKey ? '已保存，不改请留空' : AI_KEY_EXAMPLE;
  $('#aiKeyLine').textContent = r.hasKey ? '已保存密钥（尾号 ' + (r.keyTail ?? '') + '）' : '未设置密钥';
}

function aiFields() {
  return {
    baseURL: $('#aiBase').value.trim(),
    apiKey: $('#aiKey').value.trim(),
    model: $('#aiModel').value.trim(),
    persona: $('#aiPersona').value.trim(),
    maxLen: num($('#aiMaxLen')),
  };
}

// Saves the AI fields (an empty key keeps the stored one); yields the answer.
async function saveAI(extra) {
  const r = await run(() => req('PUT', '/api/ai', { ...aiFields(), ...extra }));
  if (r && $('#aiKey')) drawAI(r);
  return r;
}

async function testAI() {
  const btn = $('#aiTest');
  btn.disabled = true;
  try {
    if (!await saveAI()) return;
    const r = await run(() => req('POST', '/api/ai/write', { prompt: AI_TEST_PROMPT, reference: '' }));
    if (r) toast('连接正常：' + Array.from(String(r.text ?? '')).slice(0, 60).join(''));
  } finally {
    btn.disabled = false;
  }
}

async function clearAIKey() {
  if (!confirm('清除已保存的 AI 密钥？AI 写作和 AI 定时群发将无法使用。')) return;
  if (await saveAI({ apiKey: '', clearKey: true })) toast('密钥已清除');
}

async function restoreBackup(file) {
  if (!confirm('用这个备份覆盖当前所有账号的设置和黑名单？')) return;
  const text = await file.text();
  const r = await run(() => req('POST', '/api/restore', text, true));
  if (!r) return;
  const restored = Array.isArray(r.restored) ? r.restored : [];
  const skipped = Array.isArray(r.skipped) ? r.skipped : [];
  toast('已恢复：' + (restored.length ? restored.join('、') : '无') + (skipped.length ? '；跳过不存在的账号：' + skipped.join('、') : ''));
  await loadSettings();
  drawPage();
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
