// The comparison server of ns_rpc_node_bench and server_rpc_node_bench: node's "ws" package
// answering every JSON-RPC request with {"jsonrpc":"2.0","id":<id>,"result":<result>}, where the
// result is true (the bytes our layer writes for ns_rpc_response_true) or, when the first
// argument is given, the JSON value it holds, written anew for every answer as a server builds
// it. Listens on a port the kernel picks and prints it on the first line.
'use strict';
const { WebSocketServer } = require('ws');

const result = process.argv.length > 2 ? JSON.parse(process.argv[2]) : true;
const wss = new WebSocketServer({ port: 0, perMessageDeflate: false });
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
wss.on('connection', (ws) => {
    ws.on('message', (data) => {
        let m;
        try {
            m = JSON.parse(data);
        } catch {
            return;
        }
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }));
    });
});
process.on('SIGTERM', () => process.exit(0));
