// The vellari web application: folders and pages of the local collection,
// title search and the sync state, all through the app's command handlers
// (see docs/webapp-bridge.md). Plain JavaScript, no build step.
'use strict';

(function () {
  const params = new URLSearchParams(window.location.search);
  const system = {
    os: params.get('os') || '',
    locale: params.get('locale') || 'en',
    nativeOrigin: params.get('nativeOrigin') || window.location.origin,
    region: params.get('region') || '',
    version: params.get('version') || '',
  };

  const TEXTS = {
    en: {
      newFolder: 'New folder', newPage: 'New page', ok: 'OK', cancel: 'Cancel', rename: 'Rename',
      delete: 'Delete', save: 'Save', folder: 'Folder', moveTo: 'Move to', top: 'Top level',
      emptyState: 'Choose a page, or create one.', untitled: 'Untitled', folderTitle: 'Folder name',
      saved: 'Saved', saving: 'Saving…', unsaved: 'Edited', noResults: 'No pages match.',
      deleteFolder: 'Delete this folder, its sub-folders and every page in them?',
      deletePage: 'Delete this page?', noBridge: 'The app bridge is not available here.',
      sync: { init: 'Sync: idle', success: 'Sync: done', failed: 'Sync failed', syncing: 'Syncing…',
        paused: 'Sync paused', unenabled: 'Sync off' }, local: 'Local account: nothing to sync',
      lastSync: 'last', pagesIn: 'Pages',
    },
    zh: {
      newFolder: '新建文件夹', newPage: '新建页面', ok: '确定', cancel: '取消', rename: '重命名',
      delete: '删除', save: '保存', folder: '文件夹', moveTo: '移动到', top: '顶层',
      emptyState: '选择一个页面，或新建一个。', untitled: '无标题', folderTitle: '文件夹名称',
      saved: '已保存', saving: '正在保存…', unsaved: '已编辑', noResults: '没有匹配的页面。',
      deleteFolder: '删除此文件夹、其子文件夹及其中所有页面？',
      deletePage: '删除此页面？', noBridge: '此处无法连接应用。',
      sync: { init: '同步：空闲', success: '同步：完成', failed: '同步失败', syncing: '正在同步…',
        paused: '同步已暂停', unenabled: '同步未开启' }, local: '本地账户：无需同步',
      lastSync: '上次', pagesIn: '页面',
    },
  };
  const T = TEXTS[system.locale === 'zh' ? 'zh' : 'en'];

  const $ = (id) => document.getElementById(id);
  const state = {
    uid: 'localuser',
    folders: [],
    pages: [],
    selected: null, // {kind: 'folder'|'page', id}
    page: null, // the open page's full map
    dirty: false,
    saveTimer: 0,
    folderFormMode: null, // {mode: 'create'|'rename', id}
    confirmAction: null,
  };

  // ---- the bridge

  class CommandError extends Error {}

  async function call(handler, args) {
    if (!window.vellari || typeof window.vellari.callHandler !== 'function') {
      throw new CommandError(T.noBridge);
    }
    const reply = await window.vellari.callHandler(handler, args);
    if (!reply || typeof reply !== 'object') throw new CommandError('no reply from ' + handler);
    if (reply.error !== null && reply.error !== undefined) throw new CommandError(String(reply.error));
    return reply.data;
  }

  function showMessage(text) {
    $('message').textContent = text || '';
  }

  function reportError(err) {
    showMessage(err && err.message ? err.message : String(err));
    console.error('[LogError] ' + (err && err.stack ? err.stack : String(err)));
  }

  // ---- helpers

  function utcNow() {
    return new Date().toISOString().slice(0, 19).replace('T', ' ');
  }

  function newPageId() {
    const chars = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    let id = '';
    for (const b of bytes) id += chars[b % chars.length];
    return id;
  }

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  function pageTitle(p) {
    const t = p && typeof p.title === 'string' ? p.title.trim() : '';
    return t || T.untitled;
  }

  function contentTitle(content) {
    const tc = content && content.titleConfig;
    return tc && typeof tc.title === 'string' ? tc.title : '';
  }

  function contentBody(content) {
    const data = content && Array.isArray(content.data) ? content.data : [];
    return data.filter((n) => n && n.type === 'paragraph').map((n) => String(n.text || '')).join('\n');
  }

  // Folder ids below `id`, itself included: a folder cannot move into them.
  function subtreeIds(id) {
    const out = new Set([id]);
    let grew = true;
    while (grew) {
      grew = false;
      for (const f of state.folders) {
        if (f.pid && out.has(f.pid) && !out.has(f.id)) { out.add(f.id); grew = true; }
      }
    }
    return out;
  }

  function fillFolderSelect(select, current, exclude) {
    select.replaceChildren(el('option', { value: 'root' }, T.top));
    const walk = (pid, depth) => {
      for (const f of state.folders.filter((x) => (x.pid || null) === pid)) {
        if (exclude && exclude.has(f.id)) continue;
        const opt = el('option', { value: f.id }, '\u00a0\u00a0'.repeat(depth) + (f.title || T.untitled));
        select.append(opt);
        walk(f.id, depth + 1);
      }
    };
    walk(null, 0);
    select.value = current || 'root';
  }

  // ---- loading and the tree

  async function refresh() {
    const data = await call('execPageActions', { action: 'queryFolderPage' });
    state.folders = Array.isArray(data && data.folders) ? data.folders : [];
    state.pages = Array.isArray(data && data.pages) ? data.pages : [];
    renderTree();
  }

  function renderTree() {
    const known = new Set(state.folders.map((f) => f.id));
    const build = (pid) => {
      const ul = el('ul');
      for (const f of state.folders.filter((x) => (x.pid || null) === pid)) {
        const li = el('li');
        const node = el('div', { class: 'node folder', 'data-id': f.id, role: 'treeitem',
          onclick: () => openFolder(f.id) },
        el('span', { class: 'icon' }, '▸'), f.title || T.untitled);
        if (state.selected && state.selected.kind === 'folder' && state.selected.id === f.id) node.classList.add('selected');
        li.append(node, build(f.id));
        ul.append(li);
      }
      for (const p of state.pages.filter((x) => (pid === null ? !x.pid || !known.has(x.pid) : x.pid === pid))) {
        const node = el('div', { class: 'node page', 'data-id': p.id, role: 'treeitem',
          onclick: () => openPage(p.id) },
        el('span', { class: 'icon' }, '·'), pageTitle(p));
        if (state.selected && state.selected.kind === 'page' && state.selected.id === p.id) node.classList.add('selected');
        ul.append(el('li', {}, node));
      }
      return ul;
    };
    $('tree').replaceChildren(build(null));
  }

  function showPane(which) {
    $('empty-state').hidden = which !== 'empty';
    $('folder-pane').hidden = which !== 'folder';
    $('editor').hidden = which !== 'page';
  }

  // ---- folders

  function openFolderForm(mode, id, initial) {
    state.folderFormMode = { mode, id };
    $('folder-form').hidden = false;
    const input = $('folder-title-input');
    input.placeholder = T.folderTitle;
    input.value = initial || '';
    input.focus();
    input.select();
  }

  function closeFolderForm() {
    state.folderFormMode = null;
    $('folder-form').hidden = true;
  }

  async function submitFolderForm(event) {
    event.preventDefault();
    const form = state.folderFormMode;
    if (!form) return;
    const title = $('folder-title-input').value.trim();
    closeFolderForm();
    try {
      if (form.mode === 'create') {
        const parent = state.selected && state.selected.kind === 'folder' ? state.selected.id : 'root';
        const folder = await call('execFolderActions', { action: 'createFolder', pid: parent, title });
        await refresh();
        if (folder && folder.id) openFolder(folder.id);
      } else {
        await call('execFolderActions', { action: 'updateFolder', id: form.id, title });
        await refresh();
        openFolder(form.id);
      }
    } catch (err) {
      reportError(err);
    }
  }

  function openFolder(id) {
    const folder = state.folders.find((f) => f.id === id);
    if (!folder) { showPane('empty'); return; }
    leavePage();
    state.selected = { kind: 'folder', id };
    $('folder-heading').textContent = folder.title || T.untitled;
    fillFolderSelect($('folder-parent'), folder.pid, subtreeIds(id));
    const list = $('folder-pages');
    list.replaceChildren();
    for (const p of state.pages.filter((x) => x.pid === id)) {
      list.append(el('li', {}, el('a', { href: '#', onclick: (e) => { e.preventDefault(); openPage(p.id); } }, pageTitle(p))));
    }
    showPane('folder');
    renderTree();
  }

  async function moveFolder() {
    const sel = state.selected;
    if (!sel || sel.kind !== 'folder') return;
    try {
      await call('execFolderActions', { action: 'updateFolder', id: sel.id, pid: $('folder-parent').value });
      await refresh();
      openFolder(sel.id);
    } catch (err) {
      reportError(err);
    }
  }

  function askConfirm(text, action) {
    state.confirmAction = action;
    $('confirm-text').textContent = text;
    $('confirm').hidden = false;
  }

  async function deleteFolder() {
    const sel = state.selected;
    if (!sel || sel.kind !== 'folder') return;
    askConfirm(T.deleteFolder, async () => {
      await call('execFolderActions', { action: 'deleteFolder', id: sel.id });
      state.selected = null;
      showPane('empty');
      await refresh();
    });
  }

  // ---- pages

  async function createPage() {
    const parent = state.selected && state.selected.kind === 'folder' ? state.selected.id : null;
    const now = utcNow();
    const page = {
      id: newPageId(),
      uid: state.uid,
      pid: parent,
      pined: false,
      type: 'doc',
      content: { titleConfig: { title: '' }, data: [] },
      content_snapshot: null,
      text_content: '',
      external: {},
      ctime: now,
      utime: now,
    };
    try {
      await call('execPageActions', Object.assign({ action: 'insertPage' }, page));
      await refresh();
      await openPage(page.id);
      $('page-title').focus();
    } catch (err) {
      reportError(err);
    }
  }

  async function openPage(id) {
    leavePage();
    try {
      const page = await call('execPageActions', { action: 'queryPageDetail', id });
      state.page = page;
      state.selected = { kind: 'page', id };
      $('page-title').value = contentTitle(page.content);
      $('page-title').placeholder = T.untitled;
      $('page-body').value = contentBody(page.content);
      fillFolderSelect($('page-folder'), page.pid, null);
      $('save-state').textContent = '';
      state.dirty = false;
      showPane('page');
      renderTree();
    } catch (err) {
      reportError(err);
    }
  }

  function markDirty() {
    state.dirty = true;
    $('save-state').textContent = T.unsaved;
    clearTimeout(state.saveTimer);
    state.saveTimer = setTimeout(() => savePage().catch(reportError), 600);
  }

  async function savePage() {
    clearTimeout(state.saveTimer);
    const page = state.page;
    if (!page) return;
    const title = $('page-title').value;
    const body = $('page-body').value;
    const content = Object.assign({}, page.content || {});
    content.titleConfig = Object.assign({}, content.titleConfig || {}, { title });
    const others = Array.isArray(content.data) ? content.data.filter((n) => !n || n.type !== 'paragraph') : [];
    content.data = body.split('\n').map((line) => ({ type: 'paragraph', text: line })).concat(others);
    $('save-state').textContent = T.saving;
    const updated = await call('execPageActions', {
      action: 'updatePage', id: page.id, content, text_content: body,
      pid: $('page-folder').value, pined: !!page.pined,
    });
    if (state.page && state.page.id === page.id) {
      state.page = updated;
      state.dirty = false;
      $('save-state').textContent = T.saved;
    }
    await refresh();
  }

  function leavePage() {
    if (state.page && state.dirty) savePage().catch(reportError);
    state.page = null;
  }

  async function deletePage() {
    const page = state.page;
    if (!page) return;
    askConfirm(T.deletePage, async () => {
      clearTimeout(state.saveTimer);
      state.dirty = false;
      await call('execPageActions', { action: 'deletePage', id: page.id });
      state.page = null;
      state.selected = null;
      showPane('empty');
      await refresh();
    });
  }

  // ---- search

  let searchTimer = 0;
  function onSearchInput() {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => runSearch().catch(reportError), 250);
  }

  async function runSearch() {
    const text = $('search-input').value.trim();
    const results = $('search-results');
    if (!text) {
      results.hidden = true;
      $('tree').hidden = false;
      return;
    }
    const keywords = text.split(/\s+/);
    const data = await call('execSearchActions', { action: 'searchPages', keywords, pageSize: 50 });
    const items = data && Array.isArray(data.items) ? data.items : [];
    results.replaceChildren();
    if (!items.length) results.append(el('div', { class: 'muted' }, T.noResults));
    for (const item of items) {
      results.append(el('div', { class: 'hit', 'data-id': item.id, onclick: () => openPage(item.id) },
        el('div', {}, pageTitle(item)), el('div', { class: 'path' }, item.path || '')));
    }
    results.hidden = false;
    $('tree').hidden = true;
  }

  // ---- sync state

  async function refreshSyncState() {
    try {
      const s = await call('execSyncActions', { action: 'getSyncState' }).catch((err) => {
        if (state.uid === 'localuser') return null;
        throw err;
      });
      if (state.uid === 'localuser') {
        $('sync-state').textContent = T.local;
        return;
      }
      let text = (s && T.sync[s.status]) || String(s && s.status);
      if (s && s.lastSyncTime) text += ' · ' + T.lastSync + ' ' + new Date(Number(s.lastSyncTime)).toLocaleString();
      if (s && s.storageSize) text += ' · ' + s.storageSize;
      if (s && s.status === 'failed' && s.errorMessage) text += ' · ' + s.errorMessage;
      $('sync-state').textContent = text;
    } catch (err) {
      $('sync-state').textContent = T.sync.failed + ': ' + err.message;
    }
  }

  // ---- window buttons of the hidden title bar

  function windowAction(id) {
    return call('execAppActions', { action: 'windowManagement', id }).catch(reportError);
  }

  function wire() {
    for (const node of document.querySelectorAll('[data-i18n]')) {
      const text = T[node.getAttribute('data-i18n')];
      if (typeof text === 'string') node.textContent = text;
    }
    document.documentElement.lang = system.locale === 'zh' ? 'zh' : 'en';
    $('version').textContent = system.version ? 'v' + system.version : '';
    $('new-folder').addEventListener('click', () => openFolderForm('create', null, ''));
    $('folder-form').addEventListener('submit', submitFolderForm);
    $('folder-title-cancel').addEventListener('click', closeFolderForm);
    $('new-page').addEventListener('click', createPage);
    $('rename-folder').addEventListener('click', () => {
      const f = state.selected && state.folders.find((x) => x.id === state.selected.id);
      if (f) openFolderForm('rename', f.id, f.title);
    });
    $('folder-parent').addEventListener('change', moveFolder);
    $('delete-folder').addEventListener('click', deleteFolder);
    $('page-title').addEventListener('input', markDirty);
    $('page-body').addEventListener('input', markDirty);
    $('page-folder').addEventListener('change', () => savePage().catch(reportError));
    $('save-page').addEventListener('click', () => savePage().catch(reportError));
    $('delete-page').addEventListener('click', deletePage);
    $('confirm-yes').addEventListener('click', async () => {
      const action = state.confirmAction;
      state.confirmAction = null;
      $('confirm').hidden = true;
      if (action) await action().catch(reportError);
    });
    $('confirm-no').addEventListener('click', () => {
      state.confirmAction = null;
      $('confirm').hidden = true;
    });
    $('search-input').addEventListener('input', onSearchInput);
    $('titlebar').addEventListener('mousedown', (e) => {
      if (e.button === 0 && (e.target === e.currentTarget || e.target.id === 'brand' || e.target.classList.contains('spacer'))) windowAction('onWindowDragStart');
    });
    $('titlebar').addEventListener('dblclick', async (e) => {
      if (e.target.closest('button')) return;
      const max = await call('execAppActions', { action: 'windowManagement', id: 'isMaximized' }).catch(() => false);
      windowAction(max ? 'onWindowUnMaximize' : 'onWindowMaximize');
    });
    $('win-min').addEventListener('click', () => windowAction('onWindowMinimize'));
    $('win-max').addEventListener('click', async () => {
      const max = await call('execAppActions', { action: 'windowManagement', id: 'isMaximized' }).catch(() => false);
      windowAction(max ? 'onWindowUnMaximize' : 'onWindowMaximize');
    });
    $('win-close').addEventListener('click', () => windowAction('onWindowClose'));
    window.addEventListener('keydown', (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key === 's') {
        e.preventDefault();
        savePage().catch(reportError);
      }
    });
  }

  async function start() {
    wire();
    showPane('empty');
    try {
      state.uid = await call('execUserActions', { action: 'getCurUid' });
    } catch (err) {
      reportError(err);
    }
    try {
      await refresh();
    } catch (err) {
      reportError(err);
    }
    await refreshSyncState();
    setInterval(refreshSyncState, 60000);
    document.body.setAttribute('data-ready', 'true');
  }

  // For the app's own tests and for debugging: the loaded collection.
  window.vellariApp = Object.freeze({
    state: () => ({ folders: state.folders.slice(), pages: state.pages.slice(), selected: state.selected }),
    refresh,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
