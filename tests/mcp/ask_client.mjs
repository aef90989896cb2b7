// The SDK client connected to the test host's connector in "ask" mode.

import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { startHost } from '../browser/host.mjs';

// Starts the host with `hostOptions` and connects; gives the host, the client, its transport, the
// endpoint's address and its key.
export async function connectAskClient(hostOptions) {
    const host = await startHost(hostOptions);
    const configured = await host.call('mcp_configure', { mode: 'ask' });
    assert.equal(configured.ok, true, JSON.stringify(configured));
    const transport = new StreamableHTTPClientTransport(new URL(configured.value.url), {
        requestInit: { headers: { Authorization: `Bearer ${configured.value.key}` } },
    });
    const client = new Client({ name: 'Welkinor SDK test', version: '1.0.0' });
    await client.connect(transport);
    return { host, client, transport, url: configured.value.url, key: configured.value.key };
}
