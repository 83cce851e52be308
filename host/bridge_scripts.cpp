/*
 * Builds the two scripts that let a page call the host's handlers, by filling the origin, the
 * handler names and the diagnostics handler's name into JavaScript templates. A call starts in the
 * page script, which posts it to its own window under a fresh id; the relay passes it to the
 * handler of that name and posts the outcome back with the same id, which settles the waiting
 * promise. Diagnostics take the same way out but get no reply.
 */
#include "bridge_scripts.h"

#include <nlohmann/json.hpp>

namespace vellari::host {

namespace {

// Values go in as JSON text, which brings its own quotes and escapes and serves as a JavaScript
// literal. The templates therefore hold bare placeholders: the names open and save turn %NAMES%
// into ["open","save"].
std::string fill(std::string text, const std::string& origin, const std::vector<std::string>& names) {
  auto replace = [&text](const std::string& key, const std::string& value) {
    // The search goes on behind the inserted value, so a value that contains its own key cannot
    // make the loop endless. A placeholder the template lacks, such as %DIAG% in kShim, is simply
    // not found.
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
      text.replace(pos, key.size(), value);
    }
  };
  replace("%ORIGIN%", nlohmann::json(origin).dump());
  replace("%NAMES%", nlohmann::json(names).dump());
  replace("%DIAG%", nlohmann::json(kDiagnosticsHandler).dump());
  return text;
}

// Messages between the two worlds travel through window.postMessage on the
// top window: both worlds see them, a frame of another origin can post one
// too, so every listener checks that the sender is this very window on the
// allowed origin. Arguments and replies cross as JSON text, which keeps the
// order of keys.
const char* kRelay = R"JS((function () {
  'use strict';
  const ORIGIN = %ORIGIN%;
  const NAMES = %NAMES%;
  const DIAG = %DIAG%;
  if (window.top !== window || window.location.origin !== ORIGIN) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  window.addEventListener('message', function (e) {
    if (e.source !== window || e.origin !== ORIGIN) return;
    const m = e.data;
    if (!m || typeof m !== 'object' || typeof m.__vellari !== 'string') return;
    if (m.__vellari === 'diag') {
      if (typeof m.text === 'string') handlers[DIAG].postMessage(m.text);
      return;
    }
    if (m.__vellari !== 'call' || typeof m.id !== 'number') return;
    const reply = function (ok, value) {
      window.postMessage({ __vellari: 'reply', id: m.id, ok: ok, value: value }, ORIGIN);
    };
    if (typeof m.handler !== 'string' || NAMES.indexOf(m.handler) < 0) {
      reply(false, 'unknown handler: ' + String(m.handler));
      return;
    }
    let text;
    try {
      text = JSON.stringify(Array.isArray(m.args) ? m.args : []);
    } catch (err) {
      reply(false, String(err));
      return;
    }
    handlers[m.handler].postMessage(text).then(
      function (r) { reply(true, typeof r === 'string' ? r : JSON.stringify(r)); },
      function (err) { reply(false, String(err && err.message ? err.message : err)); });
  });
})();)JS";

// The pending entry is stored before the call is posted and removed with the first reply, so a
// second reply to an id is ignored. If the arguments cannot be cloned, posting throws, and the
// entry is dropped and the promise rejected. A successful reply must be JSON text, a failed one is
// used as the error message as it is. The error listener runs in the capture phase because failed
// loads of elements do not bubble; errors of the window itself are skipped.
const char* kShim = R"JS((function () {
  'use strict';
  const ORIGIN = %ORIGIN%;
  const NAMES = %NAMES%;
  if (window.top !== window || window.location.origin !== ORIGIN) return;
  let nextId = 1;
  const pending = new Map();
  const post = window.postMessage.bind(window);
  window.addEventListener('message', function (e) {
    if (e.source !== window || e.origin !== ORIGIN) return;
    const m = e.data;
    if (!m || typeof m !== 'object' || m.__vellari !== 'reply' || !pending.has(m.id)) return;
    const p = pending.get(m.id);
    pending.delete(m.id);
    if (!m.ok) { p.reject(new Error(m.value)); return; }
    try { p.resolve(JSON.parse(m.value)); } catch (err) { p.reject(err); }
  });
  function callHandler(name) {
    const args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post({ __vellari: 'call', id: id, handler: String(name), args: args }, ORIGIN);
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });
  }
  function diag(obj) {
    try { post({ __vellari: 'diag', text: JSON.stringify(obj) }, ORIGIN); } catch (err) { /* not cloneable */ }
  }
  const consoleError = console.error.bind(console);
  console.error = function () {
    consoleError.apply(null, arguments);
    let text;
    try { text = Array.prototype.map.call(arguments, function (a) {
      return typeof a === 'string' ? a : (a instanceof Error ? String(a) : JSON.stringify(a));
    }).join(' '); } catch (err) { text = String(arguments[0]); }
    diag({ kind: 'console', level: 'error', message: text });
  };
  window.addEventListener('error', function (e) {
    const t = e.target;
    if (!t || t === window) return;
    const url = t.currentSrc || t.src || t.href;
    if (typeof url === 'string' && url) diag({ kind: 'loadError', url: url, tag: String(t.tagName || '') });
  }, true);
  Object.defineProperty(window, 'vellari', {
    value: Object.freeze({ callHandler: callHandler, handlers: Object.freeze(NAMES.slice()) }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

}  // namespace

// The relay needs window.webkit.messageHandlers and does nothing in a world without it. It
// forwards only to handlers listed in names and answers other names with an error, which rejects
// the page's promise.
std::string relayScript(const std::string& allowedOrigin, const std::vector<std::string>& names) {
  return fill(kRelay, allowedOrigin, names);
}

// Takes the same origin and names as the relay. The origin is compared as a whole string with
// window.location.origin, so a path or trailing slash in it keeps the script from doing anything.
// The names only fill the frozen handlers list here; callHandler posts whatever name it gets and
// leaves the check to the relay.
std::string pageShimScript(const std::string& allowedOrigin, const std::vector<std::string>& names) {
  return fill(kShim, allowedOrigin, names);
}

}  // namespace vellari::host
