// Drives brenvik-mcp with the reference MCP client library, as an agent would, and prints what
// the client saw as one JSON object; the test program that started us judges it.
//
// Usage: node sdk_client.mjs <brenvik-mcp> <calls.json>
//   calls.json: [{"name": tool, "arguments": {...}}, ...], called one after another.
// The server inherits our environment (BRENVIK_ENDPOINT_FILE points it at the stand-in app).
// Exit codes: 0 report printed, 77 the client library is not installed, 1 anything else.

import { readFileSync } from 'node:fs';

const missingLibrary = 77;

let Client;
let StdioClientTransport;
try {
    ({ Client } = await import('@modelcontextprotocol/sdk/client/index.js'));
    ({ StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js'));
} catch (error) {
    if (error?.code === 'ERR_MODULE_NOT_FOUND') {
        process.stderr.write(`MCP client library not installed: ${error.message}\n`);
        process.exit(missingLibrary);
    }
    throw error;
}

async function main() {
    const [program, callsFile] = process.argv.slice(2);
    if (!program || !callsFile) throw new Error('usage: sdk_client.mjs <brenvik-mcp> <calls.json>');
    const calls = JSON.parse(readFileSync(callsFile, 'utf8'));

    const transport = new StdioClientTransport({
        command: program,
        args: [],
        env: { ...process.env },
        stderr: 'inherit',
    });
    // The client hands the negotiated version to transports that want it; stdio does not, so
    // this is only where we learn it.
    let protocolVersion = null;
    transport.setProtocolVersion = (version) => {
        protocolVersion = version;
    };

    const client = new Client({ name: 'brenvik-interop', version: '1.0.0' }, { capabilities: {} });
    await client.connect(transport);

    // The child itself, to see how it ends once its input is closed.
    const child = transport._process;
    if (!child) throw new Error('the transport did not expose its server process');
    const exited = new Promise((resolve) => {
        child.once('exit', (code, signal) => resolve({ code, signal }));
    });

    const listed = await client.listTools();
    const results = [];
    for (const call of calls) {
        results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
    }

    // End of input, as an agent closing the pipe; no signal, no grace period.
    child.stdin.end();
    const exit = await exited;
    await client.close();

    return {
        protocolVersion,
        serverInfo: client.getServerVersion() ?? null,
        capabilities: client.getServerCapabilities() ?? null,
        instructions: client.getInstructions() ?? null,
        tools: listed.tools,
        nextCursor: listed.nextCursor ?? null,
        results,
        exit,
    };
}

try {
    const report = await main();
    process.stdout.write(JSON.stringify(report) + '\n');
    process.exit(0);
} catch (error) {
    process.stderr.write(`MCP client run failed: ${error?.stack ?? error}\n`);
    process.exit(1);
}
