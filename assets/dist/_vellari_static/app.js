// The vellari web application: folders and pages of the local collection
// (pinned ones first), secure pages, the search over titles and text, the
// dashboard's widgets and the sync state, all through the app's command
// handlers (see docs/webapp-bridge.md). Plain JavaScript, no build step.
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
      deleteFolder: (t) => 'Delete the folder “' + t + '”, its sub-folders and every page in them?',
      deletePage: (t) => 'Delete the page “' + t + '”?', noBridge: 'The app bridge is not available here.',
      brand: 'vellari', minimise: 'Minimise', maximise: 'Maximise', close: 'Close', treeLabel: 'Folders and pages',
      newSecurePage: 'New secure page', securePage: 'Secure page', secureTitle: 'Secure page',
      pin: 'Pin', unpin: 'Unpin', pinned: 'Pinned',
      searchPlaceholder: 'Search titles and text', searchEverywhere: 'Everywhere',
      searchInFolder: (t) => 'In “' + t + '”', more: 'More', inText: 'found in the text',
      searchCount: (shown, total) => shown + ' of ' + total + ' pages',
      collapse: 'Collapse', expand: 'Expand',
      dashboard: 'Dashboard', noWidgets: 'No widgets yet: add one below.', widgetKind: 'Kind',
      widgetAdd: 'Add widget', widgetUp: 'Move up', widgetDown: 'Move down', widgetRemove: 'Remove',
      widgetTypes: { note: 'Note', clock: 'Clock', link: 'Link' },
      widgetHints: { note: 'Text of the note', clock: 'Time zone, e.g. Europe/Oslo', link: 'Address, e.g. https://example.com' },
      widgetSaved: 'Widget saved.', widgetRemoved: 'Widget removed.', widgetAdded: 'Widget added.',
      localUser: 'Local User', colon: ': ', syncLastLabel: 'Last sync', syncNever: 'Not yet', syncLastError: 'Last error',
      errors: {
        generic: 'That did not work. Please try again.',
        camera_unavailable: 'No camera can be used on this computer: attach a picture instead.',
        update_feed_unreachable: 'The update server could not be reached. Please try again later.',
        locked: 'The file stays locked: the device owner was not confirmed (it was refused, or this computer cannot ask).',
        pageGone: 'This page no longer exists.', openUrl: 'The address could not be opened.',
        config: 'The settings could not be tested: a required setting is missing or not valid.',
        saveFailed: 'The file could not be saved there.', fileGone: 'The file is no longer on this computer.',
        signInState: 'The answer did not come from this sign-in: please sign in again.',
      },
      sync: { init: 'Sync: idle', success: 'Sync: done', failed: 'Sync failed', syncing: 'Syncing…',
        paused: 'Sync paused', unenabled: 'Sync off' }, local: 'Local account: nothing to sync',
      lastSync: 'last', pagesIn: 'Pages',
      syncOpen: 'Sync', syncTitle: 'Sync', syncTarget: 'Storage target', syncTest: 'Test connection',
      syncRun: 'Sync now', syncStateLabel: 'State', syncAccount: 'Account', syncCurrent: 'in use',
      syncLocalImpossible: 'The local account keeps its collection on this device only: it cannot sync. '
        + 'Sign in to an account to sync it with a storage target.',
      syncNoRecord: 'This account has no stored record on this device, so it cannot sync yet.',
      syncUnavailable: 'Sync is not available', syncOwnNote: 'Syncs through your vellari account; nothing to set up.',
      syncOwnSignedOut: 'Not signed in: the vellari sync service needs this account to be signed in.',
      syncNoFields: 'Nothing to set up.', syncStored: 'stored; type to replace',
      syncSaved: 'Saved. Sync now uses this target.', syncTesting: 'Testing…',
      syncTestOk: 'Connection works: the target accepted a test file and gave it back.',
      syncTestFailed: 'Connection test failed',
      syncTestFailedTarget: 'the server did not answer, or it refused the sign-in. Check the address, the user name and the password.',
      syncNotInBuild: 'This storage target is not available in this build.',
      syncStarted: 'Syncing…', syncRunDone: 'Sync finished.', syncRunFailed: 'Sync failed',
      syncRequired: 'Required: ',
      targets: {
        own: 'vellari sync service', webdav: 'WebDAV server', nas_webdav: 'NAS (WebDAV)',
        synology_nas: 'Synology NAS', qnap_nas: 'QNAP NAS', jianguoyun: 'Jianguoyun', '123_pan': '123 Pan',
        '115_pan': '115 Pan', guangya_pan: 'Guangya Pan', s3: 'Amazon S3', minio_s3: 'MinIO (S3)',
        r2: 'Cloudflare R2', gcs: 'Google Cloud Storage', hxs: 'Harbinex HXS', cos: 'Tencent COS',
        azure_blob: 'Azure Blob Storage', alioss: 'Aliyun OSS', icloud: 'iCloud', google_drive: 'Google Drive',
        onedrive: 'OneDrive', dropbox: 'Dropbox', baidu_pan: 'Baidu Pan', aliyun_drive: 'Aliyun Drive',
      },
      fields: {
        endpoint: 'Server address', username: 'User name', password: 'Password', baseDir: 'Folder',
        accessKeyId: 'Access key id', accessKeySecret: 'Secret access key', bucket: 'Bucket', region: 'Region',
        forcePathStyle: 'Path-style addresses', accountId: 'Account id', secretId: 'Secret id',
        secretKey: 'Secret key', appId: 'App id', accountName: 'Storage account', accountKey: 'Account key',
        container: 'Container', accessToken: 'Access token', refreshToken: 'Refresh token',
        driveId: 'Drive id', domainId: 'Domain id',
      },
    },
    zh: {
      newFolder: '新建文件夹', newPage: '新建页面', ok: '确定', cancel: '取消', rename: '重命名',
      delete: '删除', save: '保存', folder: '文件夹', moveTo: '移动到', top: '顶层',
      emptyState: '选择一个页面，或新建一个。', untitled: '无标题', folderTitle: '文件夹名称',
      saved: '已保存', saving: '正在保存…', unsaved: '已编辑', noResults: '没有匹配的页面。',
      deleteFolder: (t) => '删除文件夹“' + t + '”、其子文件夹及其中所有页面？',
      deletePage: (t) => '删除页面“' + t + '”？', noBridge: '此处无法连接应用。',
      brand: '岚笺', minimise: '最小化', maximise: '最大化', close: '关闭', treeLabel: '文件夹和页面',
      newSecurePage: '新建加密页面', securePage: '加密页面', secureTitle: '加密页面',
      pin: '置顶', unpin: '取消置顶', pinned: '已置顶',
      searchPlaceholder: '搜索标题和正文', searchEverywhere: '全部',
      searchInFolder: (t) => '在“' + t + '”中', more: '更多', inText: '正文中找到',
      searchCount: (shown, total) => '第 1–' + shown + ' 个，共 ' + total + ' 个页面',
      collapse: '收起', expand: '展开',
      dashboard: '仪表盘', noWidgets: '还没有小组件：请在下方添加。', widgetKind: '类型',
      widgetAdd: '添加小组件', widgetUp: '上移', widgetDown: '下移', widgetRemove: '移除',
      widgetTypes: { note: '便签', clock: '时钟', link: '链接' },
      widgetHints: { note: '便签内容', clock: '时区，例如 Asia/Shanghai', link: '地址，例如 https://example.com' },
      widgetSaved: '小组件已保存。', widgetRemoved: '小组件已移除。', widgetAdded: '小组件已添加。',
      localUser: '本地用户', colon: '：', syncLastLabel: '上次同步', syncNever: '尚未同步', syncLastError: '上次错误',
      errors: {
        generic: '操作未能完成，请重试。',
        camera_unavailable: '这台电脑上没有可用的相机：请改为添加图片。',
        update_feed_unreachable: '无法连接更新服务器，请稍后重试。',
        locked: '文件仍处于锁定状态：未能确认设备所有者（已被拒绝，或这台电脑无法确认）。',
        pageGone: '此页面已不存在。', openUrl: '无法打开该地址。',
        config: '无法测试这些设置：缺少必填项或设置无效。',
        saveFailed: '无法将文件保存到该位置。', fileGone: '这台电脑上已没有该文件。',
        signInState: '该应答不属于本次登录：请重新登录。',
      },
      sync: { init: '同步：空闲', success: '同步：完成', failed: '同步失败', syncing: '正在同步…',
        paused: '同步已暂停', unenabled: '同步未开启' }, local: '本地账户：无需同步',
      lastSync: '上次', pagesIn: '页面',
      syncOpen: '同步', syncTitle: '同步', syncTarget: '存储目标', syncTest: '测试连接',
      syncRun: '立即同步', syncStateLabel: '状态', syncAccount: '账户', syncCurrent: '使用中',
      syncLocalImpossible: '本地账户的内容只保存在这台设备上，无法同步。请登录账户后再与存储目标同步。',
      syncNoRecord: '此账户在这台设备上没有账户记录，暂时无法同步。',
      syncUnavailable: '同步不可用', syncOwnNote: '通过你的 vellari 账户同步，无需设置。',
      syncOwnSignedOut: '未登录：vellari 同步服务需要此账户已登录。',
      syncNoFields: '无需设置。', syncStored: '已保存；输入新值以替换',
      syncSaved: '已保存。立即同步将使用此目标。', syncTesting: '正在测试…',
      syncTestOk: '连接正常：存储目标接受并返回了测试文件。',
      syncTestFailed: '连接测试失败',
      syncTestFailedTarget: '服务器没有响应，或拒绝了登录。请检查地址、用户名和密码。',
      syncNotInBuild: '此版本的应用不支持该存储目标。',
      syncStarted: '正在同步…', syncRunDone: '同步完成。', syncRunFailed: '同步失败',
      syncRequired: '必填：',
      targets: {
        own: 'vellari 同步服务', webdav: 'WebDAV 服务器', nas_webdav: 'NAS（WebDAV）',
        synology_nas: '群晖 NAS', qnap_nas: '威联通 NAS', jianguoyun: '坚果云', '123_pan': '123 云盘',
        '115_pan': '115 网盘', guangya_pan: '光鸭云盘', s3: 'Amazon S3', minio_s3: 'MinIO（S3）',
        r2: 'Cloudflare R2', gcs: 'Google Cloud Storage', hxs: 'Harbinex HXS', cos: '腾讯云 COS',
        azure_blob: 'Azure Blob 存储', alioss: '阿里云 OSS', icloud: 'iCloud', google_drive: 'Google 云端硬盘',
        onedrive: 'OneDrive', dropbox: 'Dropbox', baidu_pan: '百度网盘', aliyun_drive: '阿里云盘',
      },
      fields: {
        endpoint: '服务器地址', username: '用户名', password: '密码', baseDir: '文件夹',
        accessKeyId: 'Access Key ID', accessKeySecret: 'Access Key Secret', bucket: '存储桶', region: '地域',
        forcePathStyle: '路径式地址', accountId: '账户 ID', secretId: 'SecretId',
        secretKey: 'SecretKey', appId: 'AppId', accountName: '存储账户', accountKey: '账户密钥',
        container: '容器', accessToken: '访问令牌', refreshToken: '刷新令牌',
        driveId: '云盘 ID', domainId: 'Domain ID',
      },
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
    edits: 0, // counts keystrokes, so that a save knows whether more came in meanwhile
    saving: null, // the save under way (saves run one after the other)
    saveTimer: 0,
    folderFormMode: null, // {mode: 'create'|'rename', id}
    confirmAction: null,
    collapsed: new Set(), // folder ids whose contents the tree hides
  };

  // ---- the bridge

  // A failure whose message is already one of the app's own sentences.
  class CommandError extends Error {}
  // A handler's failure: its text is for the log, not for the person.
  class ReplyError extends Error {}

  async function call(handler, args) {
    if (!window.vellari || typeof window.vellari.callHandler !== 'function') {
      throw new CommandError(T.noBridge);
    }
    const reply = await window.vellari.callHandler(handler, args);
    if (!reply || typeof reply !== 'object') throw new ReplyError('no reply from ' + handler);
    if (reply.error !== null && reply.error !== undefined) throw new ReplyError(String(reply.error));
    return reply.data;
  }

  // The sentence shown for a failure: one of the app's translations, chosen
  // by the cause the reply names; never the reply's own text.
  function errorText(err) {
    if (err instanceof CommandError) return err.message;
    const text = String(err && err.message ? err.message : err);
    const platform = /PlatformException\(([^,)]+)/.exec(text);
    if (platform) return T.errors[platform[1].trim()] || T.errors.generic;
    const known = [['device auth failed', 'locked'], ['page not found', 'pageGone'], ['Could not launch', 'openUrl'],
      ['local file not found', 'fileGone'], ['state mismatch', 'signInState']];
    for (const [cause, key] of known) if (text.includes(cause)) return T.errors[key];
    return T.errors.generic;
  }

  let messageTimer = 0;
  function showMessage(text) {
    clearTimeout(messageTimer);
    $('message').textContent = text || '';
    $('message').title = text || '';
    if (text) messageTimer = setTimeout(() => { $('message').textContent = ''; $('message').title = ''; }, 15000);
  }

  function reportError(err) {
    showMessage(errorText(err));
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

  const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  // Pinned items first; otherwise the order they came in.
  const pinnedFirst = (list) => list.slice().sort((a, b) => (b.pined ? 1 : 0) - (a.pined ? 1 : 0));
  const pinMark = (item) => (item.pined ? el('span', { class: 'pin', title: T.pinned }, '★') : '');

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

  function toggleFolder(id) {
    if (state.collapsed.has(id)) state.collapsed.delete(id);
    else state.collapsed.add(id);
    renderTree();
  }

  function renderTree() {
    const known = new Set(state.folders.map((f) => f.id));
    const parentOf = (p) => (p.pid && known.has(p.pid) ? p.pid : null);
    const build = (pid) => {
      const ul = el('ul');
      for (const f of pinnedFirst(state.folders.filter((x) => (x.pid || null) === pid))) {
        const li = el('li');
        const filled = state.folders.some((x) => x.pid === f.id) || state.pages.some((x) => x.pid === f.id);
        const collapsed = filled && state.collapsed.has(f.id);
        const arrow = el('span', { class: 'icon arrow' }, filled ? (collapsed ? '▸' : '▾') : '');
        if (filled) {
          arrow.title = collapsed ? T.expand : T.collapse;
          arrow.addEventListener('click', (e) => { e.stopPropagation(); toggleFolder(f.id); });
        }
        const node = el('div', { class: 'node folder', 'data-id': f.id, role: 'treeitem',
          'aria-expanded': String(!collapsed), onclick: () => openFolder(f.id) },
        arrow, el('span', { class: 'label' }, f.title || T.untitled), pinMark(f));
        if (state.selected && state.selected.kind === 'folder' && state.selected.id === f.id) node.classList.add('selected');
        li.append(node);
        if (!collapsed) li.append(build(f.id));
        ul.append(li);
      }
      for (const p of pinnedFirst(state.pages.filter((x) => parentOf(x) === pid))) {
        const secure = p.type === 'secdocs';
        const node = el('div', { class: 'node page' + (secure ? ' secure' : ''), 'data-id': p.id, role: 'treeitem',
          onclick: () => openPage(p.id) },
        el('span', { class: 'icon', title: secure ? T.securePage : '' }, secure ? '▣' : '·'),
        el('span', { class: 'label' }, pageTitle(p)), pinMark(p));
        if (state.selected && state.selected.kind === 'page' && state.selected.id === p.id) node.classList.add('selected');
        ul.append(el('li', {}, node));
      }
      return ul;
    };
    $('tree').replaceChildren(build(null));
    fillSearchScope();
  }

  function showPane(which) {
    $('empty-state').hidden = which !== 'empty';
    $('folder-pane').hidden = which !== 'folder';
    $('editor').hidden = which !== 'page';
    $('sync-pane').hidden = which !== 'sync';
    $('dashboard-pane').hidden = which !== 'dashboard';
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
    $('pin-folder').textContent = folder.pined ? T.unpin : T.pin;
    fillFolderSelect($('folder-parent'), folder.pid, subtreeIds(id));
    const list = $('folder-pages');
    list.replaceChildren();
    for (const p of pinnedFirst(state.pages.filter((x) => x.pid === id))) {
      list.append(el('li', {}, el('a', { href: '#', onclick: (e) => { e.preventDefault(); openPage(p.id); } }, pageTitle(p))));
    }
    showPane('folder');
    renderTree();
  }

  async function togglePinFolder() {
    const folder = state.selected && state.selected.kind === 'folder' &&
      state.folders.find((f) => f.id === state.selected.id);
    if (!folder) return;
    await call('execFolderActions', { action: 'updateFolder', id: folder.id, pined: !folder.pined });
    await refresh();
    openFolder(folder.id);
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

  // The app's own confirmation dialog; the in-page one only where the app
  // cannot show it.
  async function askConfirm(text, action) {
    try {
      const reply = await call('execNativeActions', {
        action: 'showConfirmAlert', title: T.delete, desc: text, okText: T.delete, cancelText: T.cancel,
      });
      if (reply && reply.result === true) await action().catch(reportError);
      return;
    } catch (err) {
      console.error('[LogError] native confirmation: ' + (err && err.message ? err.message : String(err)));
    }
    state.confirmAction = action;
    $('confirm-text').textContent = text;
    $('confirm').hidden = false;
  }

  async function deleteFolder() {
    const sel = state.selected;
    if (!sel || sel.kind !== 'folder') return;
    const folder = state.folders.find((f) => f.id === sel.id);
    askConfirm(T.deleteFolder(folder && folder.title ? folder.title : T.untitled), async () => {
      await call('execFolderActions', { action: 'deleteFolder', id: sel.id });
      state.selected = null;
      showPane('empty');
      await refresh();
    });
  }

  // ---- pages

  // A page of the collection; a secure page ("secdocs") keeps its files
  // encrypted and shows them only after the device owner is confirmed.
  async function createPage(type) {
    const parent = state.selected && state.selected.kind === 'folder' ? state.selected.id : null;
    const now = utcNow();
    const page = {
      id: newPageId(),
      uid: state.uid,
      pid: parent,
      pined: false,
      type: type === 'secdocs' ? 'secdocs' : 'doc',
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
      $('pin-page').textContent = page.pined ? T.unpin : T.pin;
      $('secure-mark').hidden = page.type !== 'secdocs';
      state.dirty = false;
      showPane('page');
      renderTree();
      document.dispatchEvent(new CustomEvent('vellari:pageopened', { detail: { id } }));
    } catch (err) {
      reportError(err);
    }
  }

  function markDirty() {
    state.dirty = true;
    state.edits += 1;
    $('save-state').textContent = T.unsaved;
    clearTimeout(state.saveTimer);
    state.saveTimer = setTimeout(() => savePage().catch(reportError), 600);
  }

  // Saves the open page as it reads now, after any save still under way, so
  // that an older text never lands after a newer one.
  function savePage() {
    clearTimeout(state.saveTimer);
    const page = state.page;
    if (!page) return state.saving || Promise.resolve();
    const edit = {
      page, title: $('page-title').value, body: $('page-body').value, pid: $('page-folder').value,
      edits: state.edits,
    };
    const before = state.saving || Promise.resolve();
    const run = before.catch(() => {}).then(() => writePage(edit));
    state.saving = run;
    const done = () => { if (state.saving === run) state.saving = null; };
    run.then(done, done);
    return run;
  }

  // Saves what is pending now: before the window hides, the app quits or the
  // page reloads. Resolves once the text is stored.
  async function flush() {
    clearTimeout(state.saveTimer);
    if (state.page && state.dirty) await savePage();
    else if (state.saving) await state.saving;
  }

  async function writePage(edit) {
    // The newest map of the page (an earlier save may have replaced it) holds its files.
    const page = state.page && state.page.id === edit.page.id ? state.page : edit.page;
    const { title, body, edits } = edit;
    const content = Object.assign({}, page.content || {});
    content.titleConfig = Object.assign({}, content.titleConfig || {}, { title });
    const others = Array.isArray(content.data) ? content.data.filter((n) => !n || n.type !== 'paragraph') : [];
    content.data = body.split('\n').map((line) => ({ type: 'paragraph', text: line })).concat(others);
    $('save-state').textContent = T.saving;
    const updated = await call('execPageActions', {
      action: 'updatePage', id: page.id, content, text_content: body,
      pid: edit.pid, pined: !!page.pined,
    });
    if (state.page && state.page.id === page.id) {
      state.page = updated;
      // Keystrokes that came in while this save was under way still wait.
      state.dirty = state.edits !== edits;
      $('save-state').textContent = state.dirty ? T.unsaved : T.saved;
    }
    await refresh();
  }

  async function togglePinPage() {
    if (!state.page) return;
    state.page.pined = !state.page.pined;
    $('pin-page').textContent = state.page.pined ? T.unpin : T.pin;
    await savePage();
  }

  function leavePage() {
    if (state.page && state.dirty) savePage().catch(reportError);
    state.page = null;
  }

  async function deletePage() {
    const page = state.page;
    if (!page) return;
    // The title as the person sees it, typed or stored.
    const title = $('page-title').value.trim() || contentTitle(page.content).trim() || T.untitled;
    askConfirm(T.deletePage(title), async () => {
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

  // Titles are searched by the search group, with its scope and its pages of
  // results; words that stand only in a page's text come from the page
  // search of the database, kept to the same scope, and follow the title
  // matches.
  const SEARCH_PAGE = 20;
  const search = { run: 0, keywords: [], pids: [], titlePage: 0, titleMore: false, titleTotal: 0,
    textOnly: [], textShown: 0, shown: 0 };

  let searchTimer = 0;
  function onSearchInput() {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => runSearch().catch(reportError), 250);
  }

  function fillSearchScope() {
    const select = $('search-scope');
    const current = select.value || 'root';
    fillFolderSelect(select, state.folders.some((f) => f.id === current) ? current : 'root', null);
    select.options[0].textContent = T.searchEverywhere;
    select.hidden = state.folders.length === 0;
  }

  async function runSearch() {
    const text = $('search-input').value.trim();
    const results = $('search-results');
    const run = ++search.run;
    if (!text) {
      results.hidden = true;
      $('tree').hidden = false;
      return;
    }
    const keywords = Array.from(new Set(text.toLowerCase().split(/\s+/)));
    const scope = $('search-scope').value;
    const pids = scope && scope !== 'root' ? [scope] : [];
    const everything = 1000000;
    const items = (data) => (data && Array.isArray(data.items) ? data.items : []);
    const inScope = await call('execSearchActions', { action: 'searchPages', pids, pageSize: everything });
    const byTitle = await call('execSearchActions', { action: 'searchPages', keywords, pids, pageSize: everything });
    const titled = new Set(items(byTitle).map((item) => item.id));
    const inText = new Set();
    for (const keyword of keywords) {
      const pages = await call('execPageActions', { action: 'search', keyword });
      for (const p of Array.isArray(pages) ? pages : []) inText.add(p.id);
    }
    if (run !== search.run) return;
    Object.assign(search, {
      keywords, pids, titlePage: 0, titleMore: true, titleTotal: 0, textShown: 0, shown: 0,
      textOnly: items(inScope).filter((item) => inText.has(item.id) && !titled.has(item.id)),
    });
    $('search-hits').replaceChildren();
    await showMoreResults(run);
    results.hidden = false;
    $('tree').hidden = true;
  }

  function addHit(item, fromText) {
    $('search-hits').append(el('div', { class: 'hit', 'data-id': item.id, onclick: () => openPage(item.id) },
      el('div', {}, pageTitle(item), pinMark(item)),
      el('div', { class: 'path' }, item.path || '',
        fromText ? el('span', { class: 'found' }, (item.path ? ' · ' : '') + T.inText) : '')));
    search.shown += 1;
  }

  // The next screen of results: the search group's next page of title
  // matches, then pages found in the text.
  async function showMoreResults(run) {
    let room = SEARCH_PAGE;
    const before = search.shown;
    if (search.titleMore) {
      const data = await call('execSearchActions', {
        action: 'searchPages', keywords: search.keywords, pids: search.pids, page: search.titlePage, pageSize: SEARCH_PAGE,
      });
      if (run !== search.run) return;
      const items = data && Array.isArray(data.items) ? data.items : [];
      search.titlePage += 1;
      search.titleMore = !!(data && data.hasMore);
      search.titleTotal = data && Number.isInteger(data.total) ? data.total : items.length;
      for (const item of items) addHit(item, false);
      room -= items.length;
    }
    if (!search.titleMore && room > 0) {
      const next = search.textOnly.slice(search.textShown, search.textShown + room);
      search.textShown += next.length;
      for (const item of next) addHit(item, true);
    }
    const total = search.titleTotal + search.textOnly.length;
    $('search-count').textContent = total ? T.searchCount(search.shown, total) : T.noResults;
    $('search-more').hidden = !(search.titleMore || search.textShown < search.textOnly.length);
    // The screen that came after More starts in view.
    const first = before ? $('search-hits').children[before] : null;
    if (first) first.scrollIntoView({ block: 'start' });
  }

  // ---- sync state

  const LOCAL_UID = 'localuser';

  // The time of the last sync as this computer writes times; the state holds
  // milliseconds since the epoch, or a date-time text.
  function syncTimeText(value) {
    if (value === null || value === undefined || value === '') return '';
    const ms = /^\d+$/.test(String(value)) ? Number(value) : Date.parse(String(value));
    return Number.isFinite(ms) ? new Date(ms).toLocaleString(system.locale === 'zh' ? 'zh-CN' : 'en-GB') : '';
  }

  // The sync state line: status, last run, local size and, after a failure,
  // the error message with its details (the app's own sentences, its stage
  // among them).
  function syncStateText(s) {
    let text = (s && T.sync[s.status]) || T.sync.init;
    const last = syncTimeText(s && s.lastSyncTime);
    if (last) text += ' · ' + T.lastSync + ' ' + last;
    if (s && s.storageSize) text += ' · ' + s.storageSize;
    return text;
  }

  function showSyncState(s) {
    const failed = !!(s && s.status === 'failed');
    const message = failed ? String(s.errorMessage || T.sync.failed) : '';
    $('sync-state').textContent = syncStateText(s) + (message ? ' · ' + message.split('\n')[0] : '');
    $('sync-state-line').textContent = (s && T.sync[s.status]) || T.sync.init;
    $('sync-last').textContent = syncTimeText(s && s.lastSyncTime) || T.syncNever;
    $('sync-error').textContent = message;
    $('sync-error-box').hidden = !message;
    document.body.setAttribute('data-sync-status', s && s.status ? String(s.status) : '');
  }

  function showSyncUnavailable(err) {
    console.error('[LogError] sync state: ' + (err && err.message ? err.message : String(err)));
    $('sync-state').textContent = T.syncUnavailable;
    $('sync-state-line').textContent = T.syncUnavailable;
    $('sync-error-box').hidden = true;
    document.body.setAttribute('data-sync-status', 'unavailable');
  }

  async function refreshSyncState() {
    if (state.uid === LOCAL_UID) {
      $('sync-state').textContent = T.local;
      $('sync-state-line').textContent = T.local;
      $('sync-last').textContent = T.syncNever;
      $('sync-error-box').hidden = true;
      document.body.setAttribute('data-sync-status', 'local');
      return;
    }
    try {
      showSyncState(await call('execSyncActions', { action: 'getSyncState' }));
    } catch (err) {
      showSyncUnavailable(err);
    }
  }

  // ---- sync panel

  // Settings of the storage targets. The keys are the ones channel resolution
  // hands to the channels; `secret` values are never put back into the form.
  const F = {
    endpoint: { key: 'endpoint', required: true },
    endpointOpt: { key: 'endpoint' },
    username: { key: 'username' },
    password: { key: 'password', secret: true },
    baseDir: { key: 'baseDir' },
    accessKeyId: { key: 'accessKeyId', required: true },
    accessKeySecret: { key: 'accessKeySecret', secret: true, required: true },
    bucket: { key: 'bucket', required: true },
    region: { key: 'region', required: true },
    regionOpt: { key: 'region' },
    forcePathStyle: { key: 'forcePathStyle', bool: true },
    accountId: { key: 'accountId' },
    secretId: { key: 'secretId', required: true },
    secretKey: { key: 'secretKey', secret: true, required: true },
    appId: { key: 'appId' },
    accountName: { key: 'accountName', required: true },
    accountKey: { key: 'accountKey', secret: true, required: true },
    container: { key: 'container', required: true },
    accessToken: { key: 'accessToken', secret: true, required: true },
    refreshToken: { key: 'refreshToken', secret: true },
    driveId: { key: 'driveId', required: true },
    domainId: { key: 'domainId', required: true },
  };
  const WEBDAV = [F.endpoint, F.username, F.password, F.baseDir];
  const PRESET_DAV = [F.username, F.password, F.baseDir];
  const S3 = [F.endpointOpt, F.region, F.bucket, F.accessKeyId, F.accessKeySecret, F.forcePathStyle];
  const DRIVE = [F.accessToken, F.refreshToken, F.baseDir];
  // Every target the app knows, by the origin text stored in the account
  // record; the panel lists those that this build can reach.
  const SYNC_TARGETS = [
    { origin: '0', name: 'own', own: true, fields: [] },
    { origin: 'webdav', name: 'webdav', fields: WEBDAV },
    { origin: 'nas_webdav', name: 'nas_webdav', fields: WEBDAV },
    { origin: 'synology_nas', name: 'synology_nas', fields: WEBDAV },
    { origin: 'qnap_nas', name: 'qnap_nas', fields: WEBDAV },
    { origin: 'jianguoyun', name: 'jianguoyun', fields: PRESET_DAV },
    { origin: '123_pan', name: '123_pan', fields: PRESET_DAV },
    { origin: '115_pan', name: '115_pan', fields: WEBDAV },
    { origin: 'guangya_pan', name: 'guangya_pan', fields: WEBDAV },
    { origin: '6', name: 's3', fields: S3 },
    { origin: 'minio_s3', name: 'minio_s3', fields: S3 },
    { origin: '7', name: 'r2', fields: [F.accountId, F.endpointOpt, F.bucket, F.accessKeyId, F.accessKeySecret] },
    { origin: '10', name: 'gcs', fields: [F.endpointOpt, F.regionOpt, F.bucket, F.accessKeyId, F.accessKeySecret] },
    { origin: '8', name: 'hxs', fields: [F.endpointOpt, F.region, F.bucket, F.accessKeyId, F.accessKeySecret] },
    { origin: '5', name: 'cos', fields: [F.endpointOpt, F.region, F.bucket, F.appId, F.secretId, F.secretKey] },
    { origin: '9', name: 'azure_blob', fields: [F.endpointOpt, F.accountName, F.accountKey, F.container] },
    { origin: '1', name: 'alioss', fields: [F.region, F.bucket, F.accessKeyId, F.accessKeySecret] },
    { origin: '4', name: 'icloud', fields: [] },
    { origin: 'google_drive', name: 'google_drive', fields: DRIVE },
    { origin: 'onedrive', name: 'onedrive', fields: DRIVE },
    { origin: 'dropbox', name: 'dropbox', fields: DRIVE },
    { origin: '3', name: 'baidu_pan', fields: DRIVE },
    { origin: '2', name: 'aliyun_drive', fields: [F.accessToken, F.driveId, F.domainId, F.baseDir] },
  ];
  // Codes with which the connection test says that a target cannot be used
  // here at all (no such channel in this build, no iCloud on this system).
  const TARGET_MISSING_CODES = ['sync_channel_notFound', 'sync_icloud_service_err'];
  const NO_STORAGE_TARGETS = 'sync storage target is not available';

  const sync = {
    record: null, // the account record as stored
    available: null, // Promise of the targets this build can reach
    running: false,
    pollTimer: 0,
    dirty: false,
  };

  const errorCode = (err) => {
    const m = /\[([^\]]+)\]/.exec(err && err.message ? err.message : String(err));
    return m ? m[1] : '';
  };
  const targetByOrigin = (origin) => SYNC_TARGETS.find((t) => t.origin === origin) || null;
  const fieldLabel = (f) => T.fields[f.key] || f.key;
  const fieldInput = (f) => $('sync-field-' + f.key);

  function setSyncResult(text, kind) {
    const node = $('sync-result');
    node.textContent = text || '';
    node.className = 'result' + (kind ? ' ' + kind : '');
  }

  // A target exists when its channel can be built: the connection test of an
  // empty configuration then fails on the configuration (or works), never
  // with "no such channel". Nothing is stored by the test itself.
  async function probeTarget(target) {
    if (target.own) return true;
    try {
      await call('execSyncActions', { action: 'pingSyncConfig', origin: target.origin, config: {} });
      return true;
    } catch (err) {
      if (String(err.message).includes(NO_STORAGE_TARGETS)) return false;
      const code = errorCode(err);
      // A target without settings was tested as it would be used.
      if (!target.fields.length && code === 'sync_origin_test_err') return false;
      return !TARGET_MISSING_CODES.includes(code);
    }
  }

  function availableTargets() {
    if (!sync.available) {
      sync.available = Promise.all(SYNC_TARGETS.map(probeTarget))
        .then((ok) => SYNC_TARGETS.filter((t, i) => ok[i]));
    }
    return sync.available;
  }

  async function loadAccountRecord() {
    const users = await call('execUserActions', { action: 'queryUsers' });
    const record = Array.isArray(users) ? users.find((u) => isMap(u) && u.account_id === state.uid) : null;
    sync.record = record || null;
    return sync.record;
  }

  // The account as a person knows it: its nickname, else the local account's
  // name or the account id.
  function accountName(record) {
    const info = record && isMap(record.info) ? record.info : {};
    const nick = typeof info.nickname === 'string' ? info.nickname.trim() : '';
    return nick || (state.uid === LOCAL_UID ? T.localUser : state.uid);
  }

  const recordSync = () => (sync.record && isMap(sync.record.sync) ? sync.record.sync : {});
  const recordChannels = () => {
    const config = sync.record && isMap(sync.record.config) ? sync.record.config : {};
    return Array.isArray(config.sync_channels) ? config.sync_channels.filter(isMap) : [];
  };

  // The stored entry a target's settings live in: the account's chosen one
  // when it is of that target, else the first of that target.
  function entryFor(target) {
    const channels = recordChannels();
    const chosen = recordSync().channel_id;
    return channels.find((e) => e.id === chosen && e.origin === target.origin) ||
      channels.find((e) => e.origin === target.origin) || null;
  }

  function chosenTarget() {
    const s = recordSync();
    if (s.channel_id === '0' || s.channel_origin === '0') return targetByOrigin('0');
    const entry = recordChannels().find((e) => e.id === s.channel_id);
    return entry ? targetByOrigin(entry.origin) : null;
  }

  async function openSyncPanel() {
    leavePage();
    state.selected = null;
    renderTree();
    showPane('sync');
    setSyncResult('');
    $('sync-account').textContent = T.syncAccount + T.colon + accountName(null);
    const impossible = $('sync-impossible');
    const controls = $('sync-controls');
    document.body.setAttribute('data-sync-panel', 'loading');
    try {
      const record = await loadAccountRecord().catch(() => null);
      $('sync-account').textContent = T.syncAccount + T.colon + accountName(record);
      if (state.uid === LOCAL_UID) {
        impossible.textContent = T.syncLocalImpossible;
        impossible.hidden = false;
        controls.hidden = true;
        return;
      }
      if (!record) {
        impossible.textContent = T.syncNoRecord;
        impossible.hidden = false;
        controls.hidden = true;
        return;
      }
      impossible.hidden = true;
      const targets = await availableTargets();
      const select = $('sync-target');
      select.replaceChildren(...targets.map((t) => el('option', { value: t.origin }, T.targets[t.name] || t.name)));
      const chosen = chosenTarget();
      select.value = chosen && targets.includes(chosen) ? chosen.origin : targets[0].origin;
      controls.hidden = false;
      await renderTargetSettings();
    } catch (err) {
      reportError(err);
    } finally {
      await refreshSyncState();
      document.body.setAttribute('data-sync-panel', 'ready');
    }
  }

  async function renderTargetSettings() {
    const target = targetByOrigin($('sync-target').value);
    const form = $('sync-settings');
    form.replaceChildren();
    sync.dirty = false;
    if (!target) return;
    const chosen = chosenTarget();
    $('sync-current').textContent = chosen === target ? T.syncCurrent : '';
    $('sync-test').hidden = !!target.own;
    const note = $('sync-target-note');
    note.textContent = target.own ? T.syncOwnNote : (target.fields.length ? '' : T.syncNoFields);
    if (target.own) {
      const token = await call('execStorageActions', {
        action: 'getStringStorage', id: 'auth_token_' + state.uid, options: { ignoreUid: true },
      }).catch(() => null);
      if (!token) note.textContent = T.syncOwnSignedOut;
    }
    const entry = entryFor(target);
    const stored = entry && isMap(entry.config) ? entry.config : {};
    for (const f of target.fields) {
      const id = 'sync-field-' + f.key;
      const label = el('label', { for: id }, fieldLabel(f) + (f.required ? ' *' : ''));
      let input;
      if (f.bool) {
        input = el('input', { id, type: 'checkbox', 'data-key': f.key });
        input.checked = stored[f.key] === true || String(stored[f.key]).toLowerCase() === 'true';
      } else {
        input = el('input', { id, type: f.secret ? 'password' : 'text', 'data-key': f.key, spellcheck: 'false' });
        if (f.secret) {
          // A stored secret stays where it is; only a new value replaces it.
          input.value = '';
          input.placeholder = stored[f.key] !== undefined ? T.syncStored : '';
          input.setAttribute('data-stored', stored[f.key] !== undefined ? 'true' : 'false');
        } else if (typeof stored[f.key] === 'string') {
          input.value = await call('execAppActions', { action: 'decrypt', content: stored[f.key] });
        } else if (stored[f.key] !== undefined && stored[f.key] !== null) {
          input.value = String(stored[f.key]);
        }
      }
      // A result that no longer fits what is typed goes away.
      const edited = () => {
        sync.dirty = true;
        if ($('sync-result').classList.contains('bad')) setSyncResult('');
      };
      input.addEventListener('input', edited);
      input.addEventListener('change', edited);
      form.append(label, input);
    }
  }

  // The settings as typed. Secret fields left empty take the stored value:
  // `reveal` gives it in clear (for the connection test, which uses the
  // configuration as given), otherwise the cipher text is kept as stored.
  async function formConfig(target, reveal) {
    const entry = entryFor(target);
    const stored = entry && isMap(entry.config) ? entry.config : {};
    const config = {};
    const missing = [];
    for (const f of target.fields) {
      const input = fieldInput(f);
      if (f.bool) { config[f.key] = !!input.checked; continue; }
      const value = input.value.trim();
      if (value) {
        config[f.key] = value;
      } else if (f.secret && typeof stored[f.key] === 'string') {
        config[f.key] = reveal ? await call('execAppActions', { action: 'decrypt', content: stored[f.key] })
          : { kept: stored[f.key] };
      } else if (f.required) {
        missing.push(fieldLabel(f));
      }
    }
    return { config, missing, stored };
  }

  async function testSyncTarget() {
    const target = targetByOrigin($('sync-target').value);
    if (!target || target.own) return;
    setSyncResult(T.syncTesting);
    try {
      const { config } = await formConfig(target, true);
      await call('execSyncActions', { action: 'pingSyncConfig', origin: target.origin, config });
      setSyncResult(T.syncTestOk, 'ok');
    } catch (err) {
      const code = errorCode(err);
      let text = T.syncTestFailed + T.colon;
      if (code === 'sync_origin_test_err') text += T.syncTestFailedTarget;
      else if (TARGET_MISSING_CODES.includes(code)) text += T.syncNotInBuild;
      else text += T.errors.config;
      console.error('[LogError] connection test: ' + String(err && err.message ? err.message : err));
      setSyncResult(text, 'bad');
    }
  }

  function newChannelId(taken) {
    let id;
    do id = newPageId(); while (taken.has(id));
    return id;
  }

  // Stores the chosen target in the account record: its entry of
  // config.sync_channels, with every text value encrypted with the account's
  // secret, and sync.channel_id / sync.channel_origin naming it.
  async function saveSyncSettings() {
    const target = targetByOrigin($('sync-target').value);
    if (!target) return false;
    if (!(await loadAccountRecord())) throw new CommandError(T.syncNoRecord);
    const record = JSON.parse(JSON.stringify(sync.record));
    record.sync = isMap(record.sync) ? record.sync : {};
    if (target.own) {
      record.sync.channel_id = '0';
      record.sync.channel_origin = '0';
    } else {
      const { config, missing, stored } = await formConfig(target, false);
      if (missing.length) {
        setSyncResult(T.syncRequired + missing.join(', '), 'bad');
        return false;
      }
      // Keys the form does not show stay as they were.
      const sealed = Object.assign({}, stored);
      for (const f of target.fields) delete sealed[f.key];
      for (const [key, value] of Object.entries(config)) {
        if (isMap(value)) sealed[key] = value.kept;
        else if (typeof value === 'string') sealed[key] = await call('execAppActions', { action: 'encrypt', content: value });
        else sealed[key] = value;
      }
      record.config = isMap(record.config) ? record.config : {};
      const channels = Array.isArray(record.config.sync_channels) ? record.config.sync_channels.slice() : [];
      const entry = entryFor(target);
      const id = entry ? entry.id : newChannelId(new Set(channels.filter(isMap).map((e) => e.id)));
      const next = { id, origin: target.origin, config: sealed };
      const at = entry ? channels.findIndex((e) => isMap(e) && e.id === entry.id) : -1;
      if (at >= 0) channels[at] = next; else channels.push(next);
      record.config.sync_channels = channels;
      record.sync.channel_id = id;
      record.sync.channel_origin = target.origin;
    }
    record.utime = String(Date.now());
    await call('execUserActions', { action: 'insertUser', user: record });
    sync.record = record;
    await renderTargetSettings();
    setSyncResult(T.syncSaved, 'ok');
    return true;
  }

  function pollSyncState() {
    clearTimeout(sync.pollTimer);
    if (!sync.running) return;
    sync.pollTimer = setTimeout(async () => {
      await refreshSyncState();
      pollSyncState();
    }, 1000);
  }

  async function runSyncNow() {
    if (sync.running) return;
    setSyncResult(T.syncStarted);
    const chosen = chosenTarget();
    if (sync.dirty || !chosen || chosen.origin !== $('sync-target').value) {
      if (!(await saveSyncSettings())) return;
      setSyncResult(T.syncStarted);
    }
    sync.running = true;
    $('sync-run').disabled = true;
    showSyncState({ status: 'syncing' });
    pollSyncState();
    try {
      const s = await call('execSyncActions', { action: 'runSync' });
      showSyncState(s);
      const failed = s && s.status === 'failed';
      setSyncResult(failed ? T.syncRunFailed : T.syncRunDone, failed ? 'bad' : 'ok');
      await refresh();
    } catch (err) {
      showSyncUnavailable(err);
      setSyncResult(T.syncRunFailed + T.colon + errorText(err), 'bad');
    } finally {
      sync.running = false;
      clearTimeout(sync.pollTimer);
      $('sync-run').disabled = false;
    }
  }

  // ---- the dashboard's widgets, kept in their order by the widget group

  // Each kind keeps its one setting under this key of its data.
  const WIDGET_KINDS = { note: 'text', clock: 'zone', link: 'url' };
  let widgets = [];

  async function openDashboard() {
    leavePage();
    state.selected = null;
    renderTree();
    showPane('dashboard');
    try {
      await loadWidgets();
    } catch (err) {
      reportError(err);
    }
  }

  async function loadWidgets() {
    const list = await call('execWidgetActions', { action: 'queryWidgets' });
    widgets = Array.isArray(list) ? list.filter(isMap) : [];
    renderWidgets();
  }

  const widgetKind = (w) => (Object.prototype.hasOwnProperty.call(WIDGET_KINDS, w.type) ? w.type : 'note');
  const widgetValue = (w) => {
    const data = isMap(w.data) ? w.data : {};
    const v = data[WIDGET_KINDS[widgetKind(w)]];
    return v === undefined || v === null ? '' : String(v);
  };

  // What the widget shows besides its setting: a clock's time in its zone.
  function widgetPreview(w) {
    if (widgetKind(w) !== 'clock') return '';
    try {
      return new Date().toLocaleTimeString(system.locale === 'zh' ? 'zh-CN' : 'en-GB',
        { timeZone: widgetValue(w) || undefined, hour: '2-digit', minute: '2-digit' });
    } catch (err) {
      return '';
    }
  }

  function renderWidgets() {
    const list = $('widget-list');
    list.replaceChildren();
    widgets.forEach((w, i) => {
      const input = el('input', { type: 'text', class: 'widget-value', spellcheck: 'false' });
      input.value = widgetValue(w);
      const button = (cls, text, fn, disabled) => {
        const b = el('button', { type: 'button', class: cls, onclick: () => inTurn(fn).catch(reportError) }, text);
        b.disabled = !!disabled;
        return b;
      };
      list.append(el('li', { class: 'widget', 'data-id': String(w.id), 'data-kind': widgetKind(w) },
        el('span', { class: 'widget-kind' }, T.widgetTypes[widgetKind(w)]), input,
        el('span', { class: 'widget-preview muted' }, widgetPreview(w)),
        button('widget-up', T.widgetUp, () => moveWidget(w.id, -1), i === 0),
        button('widget-down', T.widgetDown, () => moveWidget(w.id, 1), i === widgets.length - 1),
        button('widget-save', T.save, () => changeWidget(w.id, input.value)),
        button('widget-remove danger', T.widgetRemove, () => removeWidget(w.id))));
    });
    $('widget-empty').hidden = widgets.length > 0;
    document.body.setAttribute('data-widgets', widgets.map((w) => String(w.id)).join(','));
  }

  // The widget actions run one after another. Each one writes the whole list, so a save still
  // under way when a removal starts would otherwise write the removed widget back.
  let widgetTurn = Promise.resolve();
  function inTurn(fn) {
    const run = widgetTurn.then(fn);
    widgetTurn = run.catch(() => {});
    return run;
  }

  // Actions name their widget by id: by the time an action's turn comes, an earlier one may
  // have moved it or taken it away.
  const widgetIndex = (id) => widgets.findIndex((w) => String(w.id) === String(id));

  async function storeWidgets(next, note) {
    await call('execWidgetActions', { action: 'replaceWidgets', widgets: next });
    await loadWidgets();
    showMessage(note);
  }

  async function moveWidget(id, by) {
    const i = widgetIndex(id);
    if (i < 0 || i + by < 0 || i + by >= widgets.length) return;
    const next = widgets.slice();
    const [w] = next.splice(i, 1);
    next.splice(i + by, 0, w);
    return storeWidgets(next, T.widgetSaved);
  }

  async function changeWidget(id, value) {
    const i = widgetIndex(id);
    if (i < 0) return;
    const w = widgets[i];
    const data = Object.assign({}, isMap(w.data) ? w.data : {}, { [WIDGET_KINDS[widgetKind(w)]]: value.trim() });
    const next = widgets.slice();
    next[i] = Object.assign({}, w, { data });
    return storeWidgets(next, T.widgetSaved);
  }

  async function removeWidget(id) {
    await call('execWidgetActions', { action: 'removeWidget', id: String(id) });
    await loadWidgets();
    showMessage(T.widgetRemoved);
  }

  async function addWidget(event) {
    event.preventDefault();
    const type = $('widget-type').value;
    const value = $('widget-value').value.trim();
    const widget = { id: 'w-' + newPageId(), type, data: { [WIDGET_KINDS[type]]: value } };
    await inTurn(() => storeWidgets(widgets.concat([widget]), T.widgetAdded));
    $('widget-value').value = '';
  }

  function fillWidgetKinds() {
    const select = $('widget-type');
    select.replaceChildren(...Object.keys(WIDGET_KINDS).map((k) => el('option', { value: k }, T.widgetTypes[k])));
    const hint = () => { $('widget-value').placeholder = T.widgetHints[select.value]; };
    select.addEventListener('change', hint);
    hint();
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
    for (const [attr, names] of [['data-i18n-title', ['title', 'aria-label']],
      ['data-i18n-placeholder', ['placeholder']], ['data-i18n-label', ['aria-label']]]) {
      for (const node of document.querySelectorAll('[' + attr + ']')) {
        for (const name of names) node.setAttribute(name, T[node.getAttribute(attr)]);
      }
    }
    $('brand').textContent = T.brand;
    document.title = T.brand;
    document.documentElement.lang = system.locale === 'zh' ? 'zh' : 'en';
    fillWidgetKinds();
    $('version').textContent = system.version ? 'v' + system.version : '';
    $('new-folder').addEventListener('click', () => openFolderForm('create', null, ''));
    $('folder-form').addEventListener('submit', submitFolderForm);
    $('folder-title-cancel').addEventListener('click', closeFolderForm);
    $('new-page').addEventListener('click', () => createPage('doc'));
    $('new-secure-page').addEventListener('click', () => createPage('secdocs'));
    $('pin-page').addEventListener('click', () => togglePinPage().catch(reportError));
    $('pin-folder').addEventListener('click', () => togglePinFolder().catch(reportError));
    $('open-dashboard').addEventListener('click', () => openDashboard());
    $('widget-form').addEventListener('submit', (e) => addWidget(e).catch(reportError));
    $('search-scope').addEventListener('change', () => runSearch().catch(reportError));
    $('search-more').addEventListener('click', () => showMoreResults(search.run).catch(reportError));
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
    $('open-sync').addEventListener('click', () => openSyncPanel());
    $('sync-target').addEventListener('change', () => { setSyncResult(''); renderTargetSettings().catch(reportError); });
    $('sync-settings').addEventListener('submit', (e) => e.preventDefault());
    $('sync-test').addEventListener('click', () => testSyncTarget());
    $('sync-save').addEventListener('click', () => saveSyncSettings().catch((err) => {
      setSyncResult(err.message, 'bad');
      reportError(err);
    }));
    $('sync-run').addEventListener('click', () => runSyncNow().catch(reportError));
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
    // The window hides or the page goes away: what was typed is saved now.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flush().catch(reportError);
    });
    window.addEventListener('pagehide', () => { flush().catch(() => {}); });
    window.addEventListener('keydown', (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key === 's') {
        e.preventDefault();
        savePage().catch(reportError);
      }
    });
  }

  // What was open before the window reloaded (a language switch), opened
  // again once.
  const REOPEN_KEY = 'reopen_after_reload';

  async function rememberOpenItem() {
    const sel = state.selected;
    const value = sel ? sel.kind + ':' + sel.id : '';
    await call('execStorageActions', { action: 'saveStringToStorage', id: REOPEN_KEY, value });
  }

  async function reopenAfterReload() {
    const stored = await call('execStorageActions', { action: 'getStringStorage', id: REOPEN_KEY });
    if (!stored) return;
    await call('execStorageActions', { action: 'saveStringToStorage', id: REOPEN_KEY, value: '' });
    const at = stored.indexOf(':');
    const kind = stored.slice(0, at);
    const id = stored.slice(at + 1);
    if (kind === 'page' && state.pages.some((p) => p.id === id)) await openPage(id);
    else if (kind === 'folder') openFolder(id);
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
      await reopenAfterReload();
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
    // For the other scripts of the page (app_services.js): the open page's
    // map, saving it, and opening a page again after they changed it.
    openPageMap: () => (state.page ? JSON.parse(JSON.stringify(state.page)) : null),
    savePage,
    flush,
    openPage,
    rememberOpenItem,
    call,
    errorText,
    reportError,
    showMessage,
    lockedText: T.errors.locked,
    locale: system.locale === 'zh' ? 'zh' : 'en',
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
