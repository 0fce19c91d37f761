// The uPlot the page is served with is the one the lock file pins, byte for byte, with its
// licence; and the lock file names no registry address.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const here = new URL('.', import.meta.url);
const vendor = new URL('../../../../tools/quill/dashboard/vendor/uPlot/', here);
const installed = new URL('node_modules/uplot/', here);

test('vendor copy of uPlot matches the locked package', () => {
  const lock = JSON.parse(readFileSync(new URL('package-lock.json', here), 'utf8'));
  const version = lock.packages['node_modules/uplot'].version;
  assert.equal(JSON.parse(readFileSync(new URL('package.json', installed), 'utf8')).version, version);
  assert.match(readFileSync(new URL('VERSION', vendor), 'utf8'), new RegExp(`^uPlot ${version.replace(/\./g, '\\.')} `));
  for (const [copy, original] of [['uPlot.iife.min.js', 'dist/uPlot.iife.min.js'],
    ['uPlot.min.css', 'dist/uPlot.min.css'], ['LICENSE', 'LICENSE']]) {
    assert.ok(readFileSync(new URL(copy, vendor)).equals(readFileSync(new URL(original, installed))), copy);
  }
});

test('lock file pins exact versions without registry addresses', () => {
  const text = readFileSync(new URL('package-lock.json', here), 'utf8');
  assert.doesNotMatch(text, /"resolved"/);
  const manifest = JSON.parse(readFileSync(new URL('package.json', here), 'utf8'));
  for (const [name, range] of Object.entries(manifest.dependencies)) {
    assert.match(range, /^\d+\.\d+\.\d+$/, `${name} is pinned exactly`);
  }
});
