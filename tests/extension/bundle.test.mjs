// The bundle the program carries, as Claude Desktop's own tool sees it: mcpb unpacks it and
// validates its manifest, and the unpacked files are the ones in the repository.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { BRIDGE } from './bridge_harness.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const MCPB = join(here, 'node_modules', '.bin', 'mcpb');
const BUNDLE = process.env.WELKINOR_EXTENSION_BUNDLE;

if (!BUNDLE)
    throw new Error('WELKINOR_EXTENSION_BUNDLE must name the packed bundle');

test('mcpb unpacks the bundle and finds its manifest valid', async () => {
    const folder = await mkdtemp(join(tmpdir(), 'welkinor-mcpb-'));
    try {
        await run(MCPB, ['unpack', BUNDLE, folder]);
        const names = (await readdir(folder, { recursive: true })).sort();
        assert.deepEqual(names, ['icon.png', 'manifest.json', 'server', 'server/index.js']);
        assert.equal(await readFile(join(folder, 'server', 'index.js'), 'utf8'), await readFile(BRIDGE, 'utf8'));

        const validated = await run(MCPB, ['validate', join(folder, 'manifest.json')]);
        assert.match(validated.stdout, /Manifest schema validation passes/);

        const manifest = JSON.parse(await readFile(join(folder, 'manifest.json'), 'utf8'));
        assert.equal(manifest.icon, 'icon.png');
        assert.deepEqual(manifest.server.mcp_config, { command: 'node', args: ['${__dirname}/server/index.js'] });
    } finally {
        await rm(folder, { recursive: true, force: true });
    }
});

test('mcpb refuses a manifest that breaks its schema, so the check above can fail', async () => {
    const folder = await mkdtemp(join(tmpdir(), 'welkinor-mcpb-'));
    try {
        await run(MCPB, ['unpack', BUNDLE, folder]);
        const file = join(folder, 'manifest.json');
        const manifest = JSON.parse(await readFile(file, 'utf8'));
        delete manifest.server;
        await writeFile(file, JSON.stringify(manifest));
        await assert.rejects(run(MCPB, ['validate', file]));
    } finally {
        await rm(folder, { recursive: true, force: true });
    }
});
