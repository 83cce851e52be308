// The account window of the vellari web application: signing in with Apple,
// Google or GitHub, authorising the cloud drives that serve as sync targets,
// the release information and the update check. Opened from the status bar.
// Tokens never appear on screen; drive tokens go straight into the sync
// panel's fields when that panel shows the drive.
'use strict';

(function () {
  const params = new URLSearchParams(window.location.search);
  const locale = (params.get('locale') || 'en').toLowerCase().startsWith('zh') ? 'zh' : 'en';

  const TEXTS = {
    en: {
      open: 'Account', title: 'Account and updates', close: 'Close',
      signIn: 'Sign in', drives: 'Cloud drives for sync', updates: 'Versions and updates',
      apple: 'Sign in with Apple', google: 'Sign in with Google', github: 'Sign in with GitHub',
      googleDrive: 'Authorise Google Drive', dropbox: 'Authorise Dropbox', baiduPan: 'Authorise Baidu Pan',
      oneDrive: 'Authorise OneDrive',
      waiting: 'Waiting for the browser… finish signing in there.',
      appleDone: (u) => 'Apple accepted the sign-in' + (u ? ' of ' + u : '') + '.',
      googleDone: 'Google accepted the sign-in.', githubDone: 'GitHub accepted the sign-in.',
      driveDone: (name, until) => name + ' is authorised until ' + until + '.',
      driveFilled: ' Its tokens are in the sync settings: save them there.',
      failed: 'Failed: ', releases: 'Show releases', noReleases: 'No release information.',
      check: 'Check for updates', checking: 'Checking for updates…',
      checked: 'The check is done; the updater shows what it found.',
    },
    zh: {
      open: '账户', title: '账户与更新', close: '关闭',
      signIn: '登录', drives: '用于同步的云盘', updates: '版本与更新',
      apple: '通过 Apple 登录', google: '通过 Google 登录', github: '通过 GitHub 登录',
      googleDrive: '授权 Google Drive', dropbox: '授权 Dropbox', baiduPan: '授权百度网盘', oneDrive: '授权 OneDrive',
      waiting: '正在等待浏览器……请在浏览器中完成登录。',
      appleDone: (u) => 'Apple 已接受' + (u ? ' ' + u + ' 的' : '') + '登录。',
      googleDone: 'Google 已接受登录。', githubDone: 'GitHub 已接受登录。',
      driveDone: (name, until) => name + ' 已授权，有效期至 ' + until + '。',
      driveFilled: ' 令牌已填入同步设置，请在那里保存。',
      failed: '失败：', releases: '查看版本信息', noReleases: '没有版本信息。',
      check: '检查更新', checking: '正在检查更新……', checked: '检查完成，更新程序会显示结果。',
    },
  };
  const T = TEXTS[locale];
  const $ = (id) => document.getElementById(id);

  const call = (handler, args) => window.vellariApp.call(handler, args);

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    for (const c of children) node.append(c);
    return node;
  }

  // The drives and the sync target whose settings take their tokens.
  const DRIVES = [
    { action: 'oauthGoogleDrive', label: 'googleDrive', name: 'Google Drive', origin: 'google_drive' },
    { action: 'oauthDropbox', label: 'dropbox', name: 'Dropbox', origin: 'dropbox' },
    { action: 'oauthBaiduPan', label: 'baiduPan', name: 'Baidu Pan', origin: '3' },
    { action: 'oauthOneDrive', label: 'oneDrive', name: 'OneDrive', origin: 'onedrive' },
  ];

  function setResult(text, kind) {
    const out = $('account-result');
    out.textContent = text;
    out.setAttribute('data-kind', kind || '');
  }

  // Runs one action with its buttons disabled; `describe` turns the data
  // into the sentence shown.
  async function run(button, fn, describe) {
    const buttons = $('account-dialog').querySelectorAll('button[data-action]');
    buttons.forEach((b) => { b.disabled = true; });
    setResult(T.waiting, 'busy');
    try {
      const data = await fn();
      setResult(describe(data), 'ok');
    } catch (err) {
      console.error('[LogError] ' + button.getAttribute('data-action') + ': ' + (err && err.message ? err.message : String(err)));
      setResult(T.failed + window.vellariApp.errorText(err), 'error');
    } finally {
      buttons.forEach((b) => { b.disabled = false; });
      $('account-dialog').setAttribute('data-last-action', button.getAttribute('data-action'));
    }
  }

  // Puts drive tokens into the sync panel when it shows that drive.
  function fillSyncFields(drive, data) {
    const select = $('sync-target');
    if (!select || select.value !== drive.origin) return false;
    let filled = false;
    for (const [key, value] of [['accessToken', data.accessToken], ['refreshToken', data.refreshToken]]) {
      const input = $('sync-field-' + key);
      if (!input || typeof value !== 'string') continue;
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      filled = true;
    }
    return filled;
  }

  function renderReleases(releases) {
    const list = $('account-releases');
    list.replaceChildren();
    const entries = releases && typeof releases === 'object' ? Object.entries(releases) : [];
    if (!entries.length) {
      list.append(el('li', {}, T.noReleases));
      return;
    }
    for (const [platform, info] of entries) {
      const parts = [];
      if (info && typeof info === 'object') {
        for (const key of ['version', 'build', 'date', 'notes']) {
          if (info[key] !== undefined && info[key] !== null) parts.push(String(info[key]));
        }
      }
      const item = el('li', { 'data-platform': platform }, platform + (parts.length ? ': ' + parts.join(' · ') : ''));
      list.append(item);
    }
  }

  function build() {
    const section = (title, ...children) => el('section', {}, el('h3', {}, title), el('div', { class: 'row' }, ...children));
    const button = (action, label) => el('button', { type: 'button', 'data-action': action }, label);
    const dialog = el('dialog', { id: 'account-dialog', class: 'account' },
      el('h2', {}, T.title),
      section(T.signIn, button('oauthApple', T.apple), button('oauthGoogle', T.google), button('oauthGithub', T.github)),
      section(T.drives, ...DRIVES.map((d) => button(d.action, T[d.label]))),
      section(T.updates, button('getAppReleases', T.releases), button('checkForUpdates', T.check)),
      el('ul', { id: 'account-releases', class: 'plain' }),
      el('p', { id: 'account-result', class: 'result', role: 'status' }),
      el('div', { class: 'row' }, el('span', { class: 'spacer' }), el('button', { type: 'button', id: 'account-close' }, T.close)));
    document.body.append(dialog);

    dialog.addEventListener('click', (e) => {
      const target = e.target.closest('button[data-action]');
      if (!target) return;
      const action = target.getAttribute('data-action');
      if (action === 'oauthApple') {
        run(target, () => call('execAuthActions', { action }), (d) => T.appleDone(d && d.username));
      } else if (action === 'oauthGoogle') {
        run(target, () => call('execAuthActions', { action }), () => T.googleDone);
      } else if (action === 'oauthGithub') {
        run(target, () => call('execAuthActions', { action }), () => T.githubDone);
      } else if (action === 'getAppReleases') {
        run(target, () => call('execAppActions', { action, forceRefresh: true }), (d) => {
          renderReleases(d);
          return '';
        });
      } else if (action === 'checkForUpdates') {
        setResult(T.checking, 'busy');
        run(target, () => call('execAppActions', { action }), () => T.checked);
      } else {
        const drive = DRIVES.find((d) => d.action === action);
        if (!drive) return;
        run(target, () => call('execAuthActions', { action }), (d) => {
          const until = d && d.expiresAt ? String(d.expiresAt).slice(0, 16).replace('T', ' ') : '?';
          return T.driveDone(drive.name, until) + (fillSyncFields(drive, d || {}) ? T.driveFilled : '');
        });
      }
    });
    $('account-close').addEventListener('click', () => dialog.close());

    const opener = el('button', { id: 'open-account', class: 'link', type: 'button' }, T.open);
    opener.addEventListener('click', () => {
      setResult('', '');
      dialog.showModal();
    });
    const bar = document.querySelector('.statusbar');
    if (bar) bar.insertBefore(opener, bar.querySelector('.spacer'));
    document.body.setAttribute('data-account-ready', 'true');
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', build);
  } else {
    build();
  }
})();
