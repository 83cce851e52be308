// Shared Key authorisation of the Blob service, for the peer scripts (the
// container that the suites use is created with it). Azurite checks it, so a
// fault here shows as a refused container creation at peer start.
import crypto from 'node:crypto';

const STANDARD_HEADERS = [
  'content-encoding', 'content-language', 'content-length', 'content-md5', 'content-type',
  'date', 'if-modified-since', 'if-match', 'if-none-match', 'if-unmodified-since', 'range',
];

// path: the request path as sent (percent-encoded); query: name -> value, not encoded.
export function signAzureSharedKey({ method, path, query = {}, headers, account, key }) {
  const h = {};
  for (const [k, v] of Object.entries(headers)) h[k.toLowerCase()] = String(v).trim();
  const lines = [method.toUpperCase()];
  for (const name of STANDARD_HEADERS) {
    let v = h[name] ?? '';
    if (name === 'content-length' && v === '0') v = '';
    if (name === 'date') v = '';
    lines.push(v);
  }
  const msHeaders = Object.keys(h).filter(k => k.startsWith('x-ms-')).sort()
    .map(k => `${k}:${h[k].replace(/\s+/g, ' ').trim()}`);
  lines.push(...msHeaders);
  let resource = `/${account}${path}`;
  const grouped = new Map();
  for (const [k, v] of Object.entries(query)) {
    const name = k.toLowerCase();
    if (!grouped.has(name)) grouped.set(name, []);
    grouped.get(name).push(String(v));
  }
  for (const name of [...grouped.keys()].sort()) {
    resource += `\n${name}:${grouped.get(name).sort().join(',')}`;
  }
  lines.push(resource);
  const signature = crypto.createHmac('sha256', Buffer.from(key, 'base64'))
    .update(lines.join('\n'), 'utf8').digest('base64');
  return `SharedKey ${account}:${signature}`;
}
