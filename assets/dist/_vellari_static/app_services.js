// The app's services in the page editor and the status bar: copying a page's
// text or an attached image to the clipboard, attaching files and pictures to
// a page, opening a secure page's files once the device owner is confirmed,
// saving files to disk, and switching the language after a native
// confirmation. Plain JavaScript beside app.js, whose window.vellariApp gives
// the open page, the bridge and the app's error sentences.
'use strict';

(function () {
  const TEXTS = {
    en: {
      copy: 'Copy text', copied: 'Copied to the clipboard', attachFile: 'Attach file', attachImage: 'Add picture',
      takePhoto: 'Take photo', attached: (n) => (n === 1 ? '1 file attached' : n + ' files attached'),
      saveFile: 'Save…', savedFile: 'Saved', copyImage: 'Copy image', imageCopied: 'Image copied',
      attachments: 'Attachments', language: '中文', languageTitle: 'Switch language',
      languageDesc: 'Show vellari in Chinese? The window reloads.', languageOk: 'Switch', cancel: 'Cancel',
      noCamera: 'No picture taken', openFile: 'Open', closeFile: 'Close',
      fileBytes: (n) => n + ' bytes: save it to open it with another program.',
    },
    zh: {
      copy: '复制文本', copied: '已复制到剪贴板', attachFile: '添加附件', attachImage: '添加图片',
      takePhoto: '拍照', attached: (n) => '已添加 ' + n + ' 个文件',
      saveFile: '另存为…', savedFile: '已保存', copyImage: '复制图片', imageCopied: '图片已复制',
      attachments: '附件', language: 'English', languageTitle: '切换语言',
      languageDesc: '以英文显示 vellari？窗口将重新载入。', languageOk: '切换', cancel: '取消',
      noCamera: '未拍摄照片', openFile: '打开', closeFile: '关闭',
      fileBytes: (n) => n + ' 字节：请另存后用其他程序打开。',
    },
  };
  const locale = new URLSearchParams(window.location.search).get('locale') === 'zh' ? 'zh' : 'en';
  const T = TEXTS[locale];
  const PAGE_FILE = '/_vellari_pagelocalfile';

  const $ = (id) => document.getElementById(id);

  const app = () => window.vellariApp;
  const call = (handler, args) => app().call(handler, args);
  const report = (err) => app().reportError(err);

  function toast(message) {
    return call('execAppActions', { action: 'showToast', message }).catch(report);
  }

  function button(id, text, onClick) {
    const b = document.createElement('button');
    b.id = id;
    b.type = 'button';
    b.textContent = text;
    b.addEventListener('click', () => Promise.resolve().then(onClick).catch(report));
    return b;
  }

  const openPage = () => (app() ? app().openPageMap() : null);

  // ---- the clipboard

  async function copyPageText() {
    const title = $('page-title').value;
    const body = $('page-body').value;
    await call('execAppActions', { action: 'copy', text: title ? title + '\n' + body : body });
    await toast(T.copied);
  }

  // ---- attached files

  function isAsset(node) {
    return node && typeof node.url === 'string' && node.url.startsWith(PAGE_FILE) &&
      (node.type === 'image' || node.type === 'file');
  }

  function assetsOf(page) {
    const data = page && page.content && Array.isArray(page.content.data) ? page.content.data : [];
    return data.filter(isAsset);
  }

  function isImage(asset) {
    return asset.type === 'image' || String(asset.mimeType || '').startsWith('image/');
  }

  function renderAttachments() {
    const list = $('attachments');
    if (!list) return;
    const page = openPage();
    const assets = assetsOf(page);
    list.textContent = '';
    list.hidden = assets.length === 0;
    if (!assets.length) return;
    const heading = document.createElement('li');
    heading.className = 'muted';
    heading.textContent = T.attachments;
    list.appendChild(heading);
    const secure = page.type === 'secdocs';
    for (const asset of assets) {
      const li = document.createElement('li');
      li.className = 'attachment';
      li.dataset.assetId = asset.id || '';
      if (isImage(asset) && !secure) {
        const img = document.createElement('img');
        img.src = asset.url;
        img.alt = asset.name || '';
        li.appendChild(img);
      }
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = asset.name || asset.filename || asset.id;
      li.appendChild(name);
      if (secure) li.appendChild(button('open-' + asset.id, T.openFile, () => openSecureFile(asset)));
      li.appendChild(button('save-' + asset.id, T.saveFile, async () => {
        const saved = await call('execAppActions', { action: 'downloadLocalFile', url: asset.url, name: asset.name });
        if (saved) await toast(T.savedFile);
      }));
      if (isImage(asset)) {
        li.appendChild(button('copy-' + asset.id, T.copyImage, async () => {
          await call('execAppActions', {
            action: 'copy', image: asset.url, decrypt: secure, filename: asset.name, mimeType: asset.mimeType,
          });
          await toast(T.imageCopied);
        }));
      }
      list.appendChild(li);
    }
  }

  // A secure page's file, shown once the device owner is confirmed (the app
  // remembers a success for a minute, so the file route asks no second time).
  async function openSecureFile(asset) {
    const viewer = $('file-viewer');
    viewer.hidden = true;
    const authed = await call('execAppActions', { action: 'checkDeviceAuth', useCache: true });
    const reply = authed ? await fetch(asset.url) : null;
    if (!reply || !reply.ok) {
      const notice = document.createElement('p');
      notice.className = 'notice locked';
      notice.textContent = app().lockedText;
      viewer.replaceChildren(notice);
      viewer.hidden = false;
      document.body.setAttribute('data-file-viewer', 'locked');
      return;
    }
    const blob = await reply.blob();
    const type = String(asset.mimeType || blob.type || '');
    let shown;
    if (type.startsWith('image/')) {
      shown = document.createElement('img');
      shown.src = URL.createObjectURL(blob);
      shown.alt = asset.name || '';
    } else if (type.startsWith('text/') || /\.(txt|md|csv|json)$/i.test(asset.name || '')) {
      shown = document.createElement('pre');
      shown.textContent = await blob.slice(0, 256 * 1024).text();
    } else {
      shown = document.createElement('p');
      shown.textContent = T.fileBytes(blob.size);
    }
    const title = document.createElement('div');
    title.className = 'row';
    const name = document.createElement('strong');
    name.textContent = asset.name || asset.id;
    const spacer = document.createElement('span');
    spacer.className = 'spacer';
    title.append(name, spacer, button('close-viewer', T.closeFile, () => { viewer.hidden = true; }));
    viewer.replaceChildren(title, shown);
    viewer.hidden = false;
    viewer.dataset.assetId = asset.id || '';
    document.body.setAttribute('data-file-viewer', 'open');
  }

  // Adds the stored files to the open page's content, saves it and opens it
  // again so that the editor holds what was stored.
  async function attachToPage(pageId, assets, type) {
    if (!Array.isArray(assets) || !assets.length) return;
    await app().savePage();
    const page = await call('execPageActions', { action: 'queryPageDetail', id: pageId });
    const content = Object.assign({}, page.content || {});
    const data = Array.isArray(content.data) ? content.data.slice() : [];
    for (const a of assets) data.push(Object.assign({ type: type === 'image' || isImage(a) ? 'image' : 'file' }, a));
    content.data = data;
    await call('execPageActions', {
      action: 'updatePage', id: page.id, content, text_content: page.text_content || '',
      pid: page.pid || 'root', pined: !!page.pined,
    });
    await app().openPage(page.id);
    await toast(T.attached(assets.length));
  }

  async function pick(kind) {
    const page = openPage();
    if (!page) return;
    let assets;
    if (kind === 'image') {
      assets = await call('execAppActions', { action: 'pickerImage', page_id: page.id, size: 9 });
    } else if (kind === 'photo') {
      try {
        assets = await call('execAppActions', { action: 'captureMedia', page_id: page.id, mediaType: 'image' });
      } catch (err) {
        // No camera after all: the action is no longer offered.
        if (/camera_unavailable/.test(String(err && err.message))) $('take-photo').hidden = true;
        throw err;
      }
    } else {
      assets = await call('execAppActions', {
        action: 'pickerFile', page_id: page.id, maxSize: 9, encrypt: page.type === 'secdocs',
      });
    }
    if (kind === 'photo' && (!Array.isArray(assets) || !assets.length)) {
      await toast(T.noCamera);
      return;
    }
    await attachToPage(page.id, assets, kind === 'file' ? 'file' : 'image');
  }

  // ---- language

  async function switchLanguage() {
    const next = locale === 'zh' ? 'en' : 'zh';
    const answer = await call('execNativeActions', {
      action: 'showConfirmAlert', title: T.languageTitle, desc: T.languageDesc, okText: T.languageOk,
      cancelText: T.cancel,
    });
    if (!answer || answer.result !== true) return;
    // The app reloads the window in the new language: the open page is saved
    // first, and opened again after the reload.
    await app().flush();
    await app().rememberOpenItem();
    await call('execAppActions', { action: 'changeLocale', locale: next });
  }

  // The camera is offered only where the platform has one.
  async function hasCamera() {
    try {
      const devices = navigator.mediaDevices && navigator.mediaDevices.enumerateDevices
        ? await navigator.mediaDevices.enumerateDevices() : [];
      return devices.some((d) => d.kind === 'videoinput');
    } catch (err) {
      return false;
    }
  }

  function wire() {
    const tools = $('page-tools');
    if (tools) {
      const photo = button('take-photo', T.takePhoto, () => pick('photo'));
      photo.hidden = true;
      tools.append(button('copy-page', T.copy, copyPageText), button('attach-file', T.attachFile, () => pick('file')),
        button('attach-image', T.attachImage, () => pick('image')), photo);
      hasCamera().then((yes) => { photo.hidden = !yes; });
    }
    const body = $('page-body');
    if (body && body.parentNode) {
      const list = document.createElement('ul');
      list.id = 'attachments';
      list.className = 'plain attachments';
      list.hidden = true;
      const viewer = document.createElement('div');
      viewer.id = 'file-viewer';
      viewer.className = 'file-viewer';
      viewer.hidden = true;
      body.parentNode.insertBefore(list, body.nextSibling);
      body.parentNode.insertBefore(viewer, list.nextSibling);
      document.addEventListener('vellari:pageopened', () => {
        viewer.hidden = true;
        renderAttachments();
      });
    }
    const version = $('version');
    if (version && version.parentNode) {
      const lang = button('switch-language', T.language, switchLanguage);
      lang.className = 'link';
      version.parentNode.insertBefore(lang, version);
    }
    window.vellariServices = Object.freeze({ renderAttachments });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
