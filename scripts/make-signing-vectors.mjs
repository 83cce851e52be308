#!/usr/bin/env node
// Writes the request-signature test vectors under
// tests/plugins/signing/fixtures from the official signers:
//   sigv4_s3.json   @smithy/signature-v4 (the signer of the AWS SDK for JavaScript)
//   sigv4_hxs.json  the same canonical request by @smithy/signature-v4, then
//                   the HXS names (HXS4-HMAC-SHA256, no key prefix, "hxs",
//                   "request") for the string to sign and the signing key
//   cos.json        cos-nodejs-sdk-v5 (COS.getAuthorization)
//   oss.json        ali-oss (its header signature of the OSS protocol)
//   azure_shared_key.json  the Shared Key signer that the test peers use
//                   against azurite (azurite checks it at every peer start)
// The C++ tests read the fixtures; they do not need node. Run after
// scripts/install-deps.sh --test:  node scripts/make-signing-vectors.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const peers = path.join(root, 'tests/peers');
const require = createRequire(path.join(peers, 'package.json'));
const { SignatureV4, getCanonicalHeaders } = require('@smithy/signature-v4');
const { HttpRequest } = require('@smithy/protocol-http');
const { Hash } = require('@smithy/hash-node');
const COS = require('cos-nodejs-sdk-v5');
const ossSign = require('ali-oss/lib/common/signUtils');
const { signAzureSharedKey } = await import(pathToFileURL(path.join(peers, 'azure_shared_key.mjs')));

const out = path.join(root, 'tests/plugins/signing/fixtures');
fs.mkdirSync(out, { recursive: true });

const sha256Hex = s => crypto.createHash('sha256').update(s).digest('hex');
const EMPTY = sha256Hex('');
const write = (file, generator, vectors) => {
  // Name-value pairs on one line each.
  const text = JSON.stringify({ generator, vectors }, null, 2)
    .replace(/\[\n\s+("(?:[^"\\]|\\.)*"),\n\s+("(?:[^"\\]|\\.)*")\n\s+\]/g, '[$1, $2]');
  fs.writeFileSync(path.join(out, file), text + '\n');
  console.log(`${file}: ${vectors.length} vectors`);
};
// Query given as ordered pairs; the signers get name -> value (a repeated
// name as a list).
const queryObject = pairs => {
  const q = {};
  for (const [k, v] of pairs) q[k] = k in q ? [].concat(q[k], v) : v;
  return q;
};

// ---- Signature Version 4 ------------------------------------------------

const v4Cases = [
  { name: 'get object, path style under a base path', method: 'GET', path: '/s3/bk/a%20b/c.json',
    query: [], headers: [['host', '127.0.0.1:9000']], body: '' },
  { name: 'put object with content-length', method: 'PUT', path: '/bk/vellari/DATA/u1/snapshots/manifest.json',
    query: [], headers: [['host', 's3.us-east-1.amazonaws.com'], ['content-length', '5']], body: 'hello' },
  { name: 'list, first page', method: 'GET', path: '/bk',
    query: [['list-type', '2'], ['prefix', 'vellari/DATA/u1'], ['max-keys', '1000']],
    headers: [['host', '127.0.0.1:9000']], body: '' },
  { name: 'list with an empty prefix and a continuation token', method: 'GET', path: '/',
    query: [['list-type', '2'], ['prefix', ''], ['max-keys', '1000'], ['continuation-token', '1/a+b=c']],
    headers: [['host', 'bk.s3.eu-west-1.amazonaws.com']], body: '', region: 'eu-west-1' },
  { name: 'initiate multipart upload', method: 'POST', path: '/bk/big.bin', query: [['uploads', '']],
    headers: [['host', '127.0.0.1:9000']], body: '' },
  { name: 'upload part', method: 'PUT', path: '/bk/big.bin', query: [['partNumber', '3'], ['uploadId', 'x y']],
    headers: [['host', '127.0.0.1:9000'], ['content-length', '3'], ['content-md5', 'kAFQmDzST7DWlj99KOF/cg==']],
    body: 'abc' },
  { name: 'complete multipart upload', method: 'POST', path: '/bk/big.bin', query: [['uploadId', 'u-1']],
    headers: [['host', '127.0.0.1:9000'], ['content-type', 'application/xml'], ['content-length', '10']],
    body: '<x></x>abc' },
  { name: 'session token', method: 'GET', path: '/bk/k', query: [],
    headers: [['host', '127.0.0.1:9000'], ['x-amz-security-token', 'FQoGZXIvYXdzEJr//////////token']], body: '' },
  { name: 'header names in mixed case and values with runs of blanks', method: 'PUT', path: '/bk/k',
    query: [], headers: [['Host', '127.0.0.1:9000'], ['Content-Type', '  text/plain;   charset=utf-8 '],
      ['X-Amz-Meta-Note', 'a \t b']], body: 'x' },
  { name: 'non-ASCII and reserved characters in key and query', method: 'GET', path: '/bk/%C3%A9t%C3%A9/%2B%26%25.txt',
    query: [['prefix', 'été/+&%'], ['a', 'b'], ['A', 'c']], headers: [['host', '127.0.0.1:9000']], body: '' },
  { name: 'region auto', method: 'DELETE', path: '/bk/k', query: [], headers: [['host', 'acct.r2.example']],
    body: '', region: 'auto' },
];

const v4Date = new Date(Date.UTC(2024, 0, 2, 3, 4, 5));
const amzDate = '20240102T030405Z';
const v4Creds = { accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' };

async function v4Vector(c, prefix) {
  const region = c.region ?? 'us-east-1';
  const headers = {};
  for (const [k, v] of c.headers) headers[k] = v;
  const payloadHash = c.body ? sha256Hex(c.body) : EMPTY;
  headers[`x-${prefix}-content-sha256`] = payloadHash;
  headers[`x-${prefix}-date`] = amzDate;
  const [hostname] = (headers.host ?? headers.Host).split(':');
  const request = new HttpRequest({ method: c.method, protocol: 'https:', hostname, path: c.path,
    query: queryObject(c.query), headers, body: c.body });
  const signer = new SignatureV4({ service: 's3', region, credentials: v4Creds,
    sha256: Hash.bind(null, 'sha256'), uriEscapePath: false, applyChecksum: false });
  const vector = { name: c.name, method: c.method, path: c.path, query: c.query,
    headers: Object.entries(headers), payloadHash, amzDate, region,
    accessKeyId: v4Creds.accessKeyId, secret: v4Creds.secretAccessKey };
  if (prefix === 'amz') {
    const all = new Set(Object.keys(headers).map(k => k.toLowerCase()));
    const canonicalHeaders = getCanonicalHeaders(request, undefined, all);
    vector.canonicalRequest = signer.createCanonicalRequest(request, canonicalHeaders, payloadHash);
    const signed = await signer.sign(request, { signingDate: v4Date, signableHeaders: all });
    vector.authorization = signed.headers.authorization;
    return vector;
  }
  // HXS signs host, content-type and its own x-hxs- headers only.
  const taking = {};
  for (const [k, v] of Object.entries(headers)) {
    const l = k.toLowerCase();
    if (l === 'host' || l === 'content-type' || l.startsWith('x-hxs-')) taking[k] = v;
  }
  const canonicalHeaders = getCanonicalHeaders({ headers: taking }, undefined, new Set(Object.keys(taking).map(k => k.toLowerCase())));
  vector.canonicalRequest = signer.createCanonicalRequest(request, canonicalHeaders, payloadHash);
  const scope = `${amzDate.slice(0, 8)}/${region}/hxs/request`;
  const stringToSign = ['HXS4-HMAC-SHA256', amzDate, scope, sha256Hex(vector.canonicalRequest)].join('\n');
  const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
  let key = Buffer.from(v4Creds.secretAccessKey, 'utf8');
  for (const part of [amzDate.slice(0, 8), region, 'hxs', 'request']) key = hmac(key, part);
  const signature = crypto.createHmac('sha256', key).update(stringToSign).digest('hex');
  vector.authorization = `HXS4-HMAC-SHA256 Credential=${v4Creds.accessKeyId}/${scope}, ` +
    `SignedHeaders=${Object.keys(canonicalHeaders).sort().join(';')}, Signature=${signature}`;
  return vector;
}

const s3 = [];
const hxs = [];
for (const c of v4Cases) {
  s3.push(await v4Vector(c, 'amz'));
  const hc = { ...c, headers: c.headers.map(([k, v]) => [k.replace(/^x-amz-/i, 'x-hxs-'), v]) };
  hxs.push(await v4Vector(hc, 'hxs'));
}
write('sigv4_s3.json', '@smithy/signature-v4', s3);
write('sigv4_hxs.json', '@smithy/signature-v4 canonical request, HXS names', hxs);

// ---- COS -------------------------------------------------------------------

const cosCreds = { SecretId: 'AKIDcosEXAMPLE', SecretKey: 'cosSecretKeyEXAMPLE0123456789abcd' };
const cosStart = 1704164645; // 2024-01-02T03:04:05Z
const cosCases = [
  { name: 'get object', method: 'GET', path: '/vellari/DATA/u1/snapshots/manifest.json', query: [],
    headers: [['Host', 'archive-125.cos.ap-guangzhou.myqcloud.com']], expires: 900 },
  { name: 'put object with length and MD5', method: 'PUT', path: '/a b/été.txt', query: [],
    headers: [['Host', '127.0.0.1:8080'], ['Content-Length', '5'], ['Content-MD5', 'XUFAKrxLKna5cZ2REBfFkg==']], expires: 600 },
  { name: 'batch delete', method: 'POST', path: '/', query: [['delete', '']],
    headers: [['Host', '127.0.0.1:8080'], ['Content-Type', 'application/xml'], ['Content-Length', '120'],
      ['Content-MD5', '1B2M2Y8AsgTpgAmY7PhCfg==']], expires: 900 },
  { name: 'list with marker', method: 'GET', path: '/', query: [['prefix', 'vellari/DATA/u1'], ['max-keys', '1000'], ['marker', 'a/b+c d']],
    headers: [['Host', '127.0.0.1:8080']], expires: 900 },
  { name: 'part upload with session token', method: 'PUT', path: '/big.bin',
    query: [['partNumber', '2'], ['uploadId', 'x y']],
    headers: [['Host', '127.0.0.1:8080'], ['Content-Length', '3'], ['Content-MD5', 'kAFQmDzST7DWlj99KOF/cg=='],
      ['x-cos-security-token', 'tok/en+1=']], expires: 900 },
];
const cos = cosCases.map(c => {
  const keyTime = `${cosStart};${cosStart + c.expires}`;
  const headers = Object.fromEntries(c.headers);
  const authorization = COS.getAuthorization({ ...cosCreds, Method: c.method, Pathname: c.path,
    Query: queryObject(c.query), Headers: headers, KeyTime: keyTime, ForceSignHost: false });
  return { name: c.name, method: c.method, path: c.path, query: c.query, headers: c.headers,
    startSeconds: cosStart, expiresInSeconds: c.expires, secretId: cosCreds.SecretId, secretKey: cosCreds.SecretKey,
    authorization };
});
write('cos.json', 'cos-nodejs-sdk-v5', cos);

// ---- OSS -----------------------------------------------------------------

const ossCreds = { accessKeyId: 'LTAIossEXAMPLE', accessKeySecret: 'ossSecretEXAMPLE0123456789' };
const ossDate = 'Tue, 02 Jan 2024 03:04:05 GMT';
const ossCases = [
  { name: 'get object', method: 'GET', resource: '/bk/vellari/DATA/u1/a.json', subresources: [],
    headers: [['x-oss-date', ossDate], ['Content-Type', 'application/json']] },
  { name: 'put object with the upload headers', method: 'PUT', resource: '/bk/a b/été.txt', subresources: [],
    headers: [['x-oss-date', ossDate], ['Content-Type', 'text/plain'], ['Content-MD5', 'XUFAKrxLKna5cZ2REBfFkg=='],
      ['Content-Length', '5'], ['x-oss-forbid-overwrite', 'false'], ['x-oss-object-acl', 'default'],
      ['x-oss-storage-class', 'Standard']] },
  { name: 'list of the bucket', method: 'GET', resource: '/bk/', subresources: [],
    headers: [['x-oss-date', ossDate]] },
  { name: 'list continued', method: 'GET', resource: '/bk/', subresources: [['continuation-token', 'CgJiYw--']],
    headers: [['x-oss-date', ossDate]] },
  { name: 'delete with a security token', method: 'DELETE', resource: '/bk/k', subresources: [],
    headers: [['x-oss-date', ossDate], ['x-oss-security-token', 'CAIS+token/1=']] },
  { name: 'multi delete', method: 'POST', resource: '/bk/', subresources: [['delete', '']],
    headers: [['x-oss-date', ossDate], ['Content-Type', 'application/xml'], ['Content-MD5', '1B2M2Y8AsgTpgAmY7PhCfg==']] },
];
const oss = ossCases.map(c => {
  const subres = c.subresources.length ? Object.fromEntries(c.subresources) : undefined;
  const headers = Object.fromEntries(c.headers);
  const stringToSign = ossSign.buildCanonicalString(c.method, c.resource, { headers, parameters: subres });
  const authorization = ossSign.authorization(ossCreds.accessKeyId, ossCreds.accessKeySecret, stringToSign);
  return { name: c.name, method: c.method, resource: c.resource, subresources: c.subresources, headers: c.headers,
    accessKeyId: ossCreds.accessKeyId, accessKeySecret: ossCreds.accessKeySecret, stringToSign, authorization };
});
write('oss.json', 'ali-oss', oss);

// ---- Azure Shared Key --------------------------------------------------------

const azureAccount = 'vellaritest';
const azureKey = Buffer.from('vellari-test-account-key-0123456789-abcdefghijklmnopqrstuvwxyz!').toString('base64');
const azDate = 'Tue, 02 Jan 2024 03:04:05 GMT';
const azureCases = [
  { name: 'get blob', method: 'GET', path: '/vellari-test/vellari/DATA/u1/a.json', query: [],
    headers: [['host', 'vellaritest.blob.core.windows.net'], ['x-ms-date', azDate], ['x-ms-version', '2023-11-03']] },
  { name: 'put blob under a base path', method: 'PUT', path: '/devstore/vellari-test/a%20b/%C3%A9.txt', query: [],
    headers: [['host', '127.0.0.1:10000'], ['x-ms-date', azDate], ['x-ms-version', '2023-11-03'],
      ['content-length', '5'], ['x-ms-blob-type', 'BlockBlob']] },
  { name: 'put of no bytes signs an empty length', method: 'PUT', path: '/vellari-test/empty', query: [],
    headers: [['host', '127.0.0.1:10000'], ['x-ms-date', azDate], ['x-ms-version', '2023-11-03'],
      ['content-length', '0'], ['x-ms-blob-type', 'BlockBlob']] },
  { name: 'list with a prefix and a marker', method: 'GET', path: '/vellari-test',
    query: [['restype', 'container'], ['comp', 'list'], ['prefix', 'vellari/DATA/u1'], ['maxresults', '5000'], ['marker', '2!96!a b']],
    headers: [['host', '127.0.0.1:10000'], ['x-ms-date', azDate], ['x-ms-version', '2023-11-03']] },
  { name: 'put block', method: 'PUT', path: '/vellari-test/big.bin',
    query: [['comp', 'block'], ['blockid', 'MDAwMDAwMDE=']],
    headers: [['host', '127.0.0.1:10000'], ['x-ms-date', azDate], ['x-ms-version', '2023-11-03'], ['content-length', '33554432']] },
  { name: 'x-ms- headers with blanks and mixed case', method: 'PUT', path: '/vellari-test/k', query: [],
    headers: [['Host', '127.0.0.1:10000'], ['X-MS-Date', azDate], ['x-ms-version', '2023-11-03'],
      ['x-ms-meta-Note', '  a   b '], ['Content-Length', '1'], ['x-ms-blob-type', 'BlockBlob'], ['Range', 'bytes=0-0']] },
];
const azure = azureCases.map(c => {
  const authorization = signAzureSharedKey({ method: c.method, path: c.path, query: Object.fromEntries(c.query),
    headers: Object.fromEntries(c.headers), account: azureAccount, key: azureKey });
  return { name: c.name, method: c.method, path: c.path, query: c.query, headers: c.headers,
    accountName: azureAccount, accountKey: azureKey, authorization };
});
write('azure_shared_key.json', 'tests/peers/azure_shared_key.mjs (checked by azurite)', azure);
